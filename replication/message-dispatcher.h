#pragma once
// Routing of stream messages to the member functions of a stream by message type. A stream keeps
// one Dispatcher as a member; the table of its types is built once per stream class (a
// function-local static, complete before the first dispatch) and never changes.
//
// A message whose type has no entry goes to the table's default handler with
// function_not_supported; one whose body is shorter than its entry demands is logged and goes to
// the default handler with bad_message. A member function that finds the body unreadable (its typed
// view raises BufferOverrun) goes to the table's malformed handler with protocol_error, together
// with the handler when the member function had not taken it yet, so that no pending handler is
// lost.
#include <cstdint>
#include <map>
#include <system_error>
#include <utility>

#include "common/abstract.h"
#include "common/generic-errc.h"
#include "common/logging/log-singleton.h"
#include "transport/message-validation-state.h"
#include "transport/message.h"

namespace vyr {

template <class Handler>
class IDispatcherT : public Abstract<IDispatcherT<Handler>> {
public:
    virtual void Dispatch(Message message, Handler handler) = 0;
};

template <class Stream, class Handler>
class Dispatcher final : public IDispatcherT<Handler> {
public:
    using Method = void (Stream::*)(Message&&, Handler&&);
    using ErrorMethod = void (Stream::*)(const std::error_code&, Message&&, Handler&&);

    struct MethodHandler {
        MethodHandler(Method m, std::uint64_t minimal = 0) : minimalBodySize(minimal), method(m) {}
        std::uint64_t minimalBodySize;
        Method method;
    };

    struct Table {
        std::map<std::uint64_t, MethodHandler> methods;
        ErrorMethod error = nullptr;
        // Called when a member function raises BufferOverrun; the error handler when not set.
        ErrorMethod malformed = nullptr;
    };

    // `table` must outlive the dispatcher (it is a static of the stream class).
    Dispatcher(Stream* owner, const Table& table) : mOwner(owner), mTable(table) {}

    void Dispatch(Message message, Handler handler) override {
        const std::uint16_t type = MessageHeader::Type(message);
        const auto entry = mTable.methods.find(type);
        if (entry == mTable.methods.end()) {
            (mOwner->*mTable.error)(make_error_code(GenericErrc::FunctionNotSupported),
                                    std::move(message), std::move(handler));
            return;
        }
        const MethodHandler& method = entry->second;
        if (message.GetViews().size() >= 2) {
            const std::uint64_t bodySize = message.GetViews()[1].length;
            if (bodySize < method.minimalBodySize) {
                GetLoggerFrontend().LogFormat(
                    kLogInfo,
                    "[Dispatcher::Dispatch] Invalid message, id: %d, message size: %d, required "
                    "minimal size: %d",
                    type, bodySize, method.minimalBodySize);
                (mOwner->*mTable.error)(make_error_code(GenericErrc::BadMessage),
                                        std::move(message), std::move(handler));
                return;
            }
        }
        const Message kept = message;
        try {
            (mOwner->*method.method)(std::move(message), std::move(handler));
        } catch (const BufferOverrun& error) {
            GetLoggerFrontend().LogFormat(kLogError, "[Dispatcher::Dispatch] %1%", error.what());
            const ErrorMethod malformed = mTable.malformed ? mTable.malformed : mTable.error;
            Message copy = kept;
            (mOwner->*malformed)(make_error_code(GenericErrc::ProtocolError), std::move(copy),
                                 std::move(handler));
        }
    }

private:
    Stream* mOwner;
    const Table& mTable;
};

}  // namespace vyr
