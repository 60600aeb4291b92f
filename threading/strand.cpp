/*
 * Wraps a Boost.Asio strand made on the service's context, so the ordering of Post and Defer comes
 * from Asio; the context must outlive the strand's use.
 */
#include "threading/strand.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace vyr {

struct Strand::Impl {
    explicit Impl(boost::asio::io_context& context) : strand(boost::asio::make_strand(context)) {}
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
};

Strand::Strand(IAsioService& service) : mImpl(std::make_unique<Impl>(service.io_context())) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
Strand::~Strand() = default;

void Strand::Post(Function<void()> work) { boost::asio::post(mImpl->strand, std::move(work)); }

void Strand::Defer(Function<void()> work) { boost::asio::defer(mImpl->strand, std::move(work)); }

bool Strand::RunningInThisThread() const noexcept { return mImpl->strand.running_in_this_thread(); }

}  // namespace vyr
