#pragma once

#include <string_view>

namespace rudevezivi::runtime {

// Error texts of the run time's util::Result values, so callers can tell the cases apart.
inline constexpr std::string_view cancelled_error = "cancelled";
inline constexpr std::string_view timed_out_error = "timed out";
inline constexpr std::string_view channel_closed_error = "channel closed";
inline constexpr std::string_view channel_full_error = "channel full";
inline constexpr std::string_view channel_empty_error = "channel empty";
inline constexpr std::string_view sender_dropped_error = "sender dropped without a value";
inline constexpr std::string_view runtime_stopped_error = "runtime is shutting down";
inline constexpr std::string_view io_thread_blocking_error = "blocking call on an io thread";

// True on a thread that runs a Runtime's io_context; blocking waits there are refused.
bool is_io_thread() noexcept;

}  // namespace rudevezivi::runtime
