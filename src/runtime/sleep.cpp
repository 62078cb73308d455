#include "runtime/sleep.hpp"

#include "runtime/detail/completion.hpp"
#include "runtime/errors.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace rudevezivi::runtime {

namespace asio = boost::asio;

namespace {

// The timer lives on a strand of its own, so a cancellation arriving from any thread can stop it safely.
struct TimedWait {
    TimedWait(const asio::any_io_executor& executor, Clock::time_point when)
        : strand(asio::make_strand(executor)), timer(strand, when) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
};

using WaitCompletion = detail::Completion<util::Result<void>>;

void finish_early(const std::shared_ptr<TimedWait>& wait, WaitCompletion& completion) {
    if (!completion.try_claim())
        return;
    completion.deliver(util::fail(std::string(cancelled_error)));
    asio::post(wait->strand, [wait] { wait->timer.cancel(); });
}

}  // namespace

asio::awaitable<void> sleep_for(Clock::duration duration) {
    co_await sleep_until(Clock::now() + duration);
}

asio::awaitable<void> sleep_until(Clock::time_point when) {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<util::Result<void>> sleep_for(Clock::duration duration, CancellationToken token) {
    return sleep_until(Clock::now() + duration, std::move(token));
}

asio::awaitable<util::Result<void>> sleep_until(Clock::time_point when, CancellationToken token) {
    if (token.is_cancelled())
        co_return util::fail(std::string(cancelled_error));
    auto wait = std::make_shared<TimedWait>(co_await asio::this_coro::executor, when);
    CancellationRegistration registration;
    auto start = [&registration, &token, wait](detail::CompletionPtr<util::Result<void>> completion) {
        asio::dispatch(wait->strand, [wait, completion] {
            wait->timer.async_wait([completion](const boost::system::error_code& error) {
                if (error)
                    completion->complete(util::fail(std::string(cancelled_error)));
                else
                    completion->complete({});
            });
        });
        registration = token.on_cancel([wait, completion] { finish_early(wait, *completion); });
        return [wait](WaitCompletion& self) { finish_early(wait, self); };
    };
    auto result = co_await detail::await_completion<util::Result<void>>(std::move(start));
    registration.reset();
    co_return result;
}

Interval::Interval(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

asio::awaitable<util::Result<void>> Interval::tick(CancellationToken token) {
    const auto now = Clock::now();
    if (now - next_ >= period_)  // more than one tick behind: keep only the latest of the missed ones
        next_ += period_ * ((now - next_) / period_);
    auto waited = co_await sleep_until(next_, token);
    if (waited)
        next_ += period_;
    co_return waited;
}

}  // namespace rudevezivi::runtime
