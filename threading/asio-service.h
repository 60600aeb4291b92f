#pragma once
// IAsioService: the owner of one Boost.Asio io_context, on which sockets, strands and timers are made and
// whose threads run their completions. The context type is only declared here so that this header stays
// light; code that uses the context includes Boost.Asio itself.
#include <memory>
#include <string>

#include "threading/callable-holder.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vyr {

// A work guard: while it exists the context counts one more piece of outstanding work and its run loops do
// not return for lack of work. Destroying the last guard lets the context stop once it is idle.
class AsioServiceWork;

class IAsioService {
public:
    virtual ~IAsioService() = default;

    virtual boost::asio::io_context& io_context() = 0;

    // Runs `holder` later on a thread of the context, then releases it. On a stopped context the holder is
    // released without running.
    virtual void Post(detail::CallableHolderPtr<> holder) = 0;

    // Runs the context until it is stopped or out of work; Boost.Asio's failures are thrown as its system
    // error.
    virtual void Run() = 0;
    virtual void Stop() = 0;
    // Clears the stopped state so that Run can be called again.
    virtual void Restart() = 0;
    // Runs at most one handler.
    virtual void RunOne() = 0;
    virtual std::shared_ptr<AsioServiceWork> MakeWork() = 0;
};

class AsioService final : public IAsioService {
public:
    AsioService();
    ~AsioService() override;

    boost::asio::io_context& io_context() override;
    void Post(detail::CallableHolderPtr<> holder) override;
    void Run() override;
    void Stop() override;
    void Restart() override;
    void RunOne() override;
    std::shared_ptr<AsioServiceWork> MakeWork() override;

private:
    std::shared_ptr<boost::asio::io_context> mContext;
    std::string mName;
};

}  // namespace vyr
