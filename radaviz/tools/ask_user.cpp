// The question tool. Its answer texts, channel errors and input record are given; chosen here: the
// description and the input schema's wording, and that the wait also ends, as an error, when the
// run is cancelled.
#include "radaviz/tools/ask_user.hpp"

#include "radaviz/tools/context.hpp"
#include "radaviz/tools/input_records.hpp"
#include "runtime/with_cancellation.hpp"

namespace radaviz::tools {

std::string_view AskUserQuestionTool::description() const {
    return "Asks the user a question and waits for the answer. Use it when the user must choose between options "
           "or clarify intent; give the choices in `options` when there are a few clear ones.";
}

nlohmann::json AskUserQuestionTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", {"question"}},
        {"properties",
         {{"question", {{"type", "string"}, {"description", "The question to ask the user"}}},
          {"options",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description", "Optional answers the user can pick from"}}}}},
    };
}

boost::asio::awaitable<ToolResult> AskUserQuestionTool::execute(nlohmann::json input, const ToolContext& context) const {
    auto record = read_ask_user_input(input);
    if (!record)
        co_return ToolResult::error("Invalid input: " + record.error());
    if (!context.user_question_tx)
        co_return ToolResult::error("Cannot ask user questions in non-interactive mode");
    auto [sender, receiver] = rt::make_one_shot<std::string>();
    UserQuestionEvent event{std::move(record->question), std::move(record->options),
                            std::make_shared<rt::OneShotSender<std::string>>(std::move(sender))};
    auto channel = *context.user_question_tx;
    auto sent = co_await channel.send(std::move(event));
    if (!sent)
        co_return ToolResult::error("Question channel closed");
    auto answer = co_await rt::with_cancellation(context.cancel_token, receiver.wait());
    if (!answer) {
        if (answer.error() == rt::cancelled_error)
            co_return ToolResult::error("Cancelled");
        co_return ToolResult::error("Question channel closed before answer received");
    }
    if (answer->empty())
        co_return ToolResult::success("The user dismissed the question without answering.");
    co_return ToolResult::success("The user answered: " + *answer);
}

}  // namespace radaviz::tools
