#pragma once
// Bridges between Boost's error codes and std::error_code, and the table that turns a category name that
// crossed the wire back into a category. Every category these functions hand out lives until the process
// exits, so references to them stay valid. Safe to call from any thread.
#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace vyr {

// A std::error_category over a Boost category, named "boost-" + the Boost name. Its default condition keeps
// the wrapped category's default condition value under this adapter.
class BoostCategoryAdapter final : public std::error_category {
public:
    explicit BoostCategoryAdapter(const boost::system::error_category& wrapped);

    // The one adapter of `category`, created on first use.
    static const BoostCategoryAdapter& Get(const boost::system::error_category& category);

    const char* name() const noexcept override { return mName.c_str(); }
    std::string message(int value) const override { return mWrapped.message(value); }
    std::error_condition default_error_condition(int value) const noexcept override;

private:
    const boost::system::error_category& mWrapped;
    std::string mName;
};

// A std::error_category over a Boost category, named "boost." + the Boost name: the form in which Boost
// codes cross the wire.
class BoostEc final : public std::error_category {
public:
    explicit BoostEc(const boost::system::error_category& wrapped);

    const char* name() const noexcept override { return mName.c_str(); }
    std::string message(int value) const override { return mWrapped.message(value); }

private:
    const boost::system::error_category& mWrapped;
    std::string mName;
};

// The Boost code's value under the BoostCategoryAdapter of its category.
std::error_code ToStdErrorCode(const boost::system::error_code& code);

// The registered category of exactly that name (case-sensitive): "boost.system", "boost.generic",
// "boost.asio.misc", "boost.asio.ssl", "system", "generic", "replicator", "encryption", "gate". Any other name
// gives the "generic" category of GenericErrc, so a received value keeps its number.
const std::error_category& FindErrorCategoryByName(std::string_view name);

// The Boost code's value under the category registered as "boost." + its category name.
std::error_code ConvertBoostErrorCode(const boost::system::error_code& code);

// Asio's end of stream (value 2 of "asio.misc") as ConvertBoostErrorCode gives it.
const std::error_code& EndOfStreamErrorCode();

}  // namespace vyr
