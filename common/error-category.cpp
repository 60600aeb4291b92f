/*
 * Carries Boost error codes into std::error_code along two routes. ToStdErrorCode wraps the code's
 * category in an adapter made on demand and kept in a mutex-guarded map. ConvertBoostErrorCode
 * instead looks up "boost." plus the category name in a table that is built once and also serves
 * lookups of received names. Both routes keep the number and change only the category object.
 */
#include "common/error-category.h"
#include "common/operation-aborted.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "common/errc-categories.h"
#include "common/generic-errc.h"

namespace vyr {

BoostCategoryAdapter::BoostCategoryAdapter(const boost::system::error_category& wrapped)
    : mWrapped(wrapped), mName(std::string("boost-") + wrapped.name()) {}

std::error_condition BoostCategoryAdapter::default_error_condition(int value) const noexcept {
    // Only the number comes from the wrapped condition; the category is this adapter, so the
    // result compares equal to conditions of the same adapter.
    return std::error_condition(mWrapped.default_error_condition(value).value(), *this);
}

// std::error_code compares categories by address, so two adapters for one Boost category would
// make equal codes differ. The map therefore holds one adapter per category address, and the lock
// covers both lookup and creation. Nothing is erased, so the reference stays good after the lock
// is released.
const BoostCategoryAdapter& BoostCategoryAdapter::Get(const boost::system::error_category& category) {
    static std::mutex mutex;
    static std::map<const boost::system::error_category*, std::shared_ptr<BoostCategoryAdapter>> adapters;
    std::lock_guard lock(mutex);
    auto& slot = adapters[&category];
    if (!slot) {
        slot = std::make_shared<BoostCategoryAdapter>(category);
    }
    return *slot;
}

BoostEc::BoostEc(const boost::system::error_category& wrapped)
    : mWrapped(wrapped), mName(std::string("boost.") + wrapped.name()) {}

namespace {

// Boost's system category appears three times: what Asio reports for its netdb and addrinfo errors on
// Windows is that category too.
const std::array<BoostEc, 6>& BoostEcSet() {
    // The table stores pointers to these elements, so the array has to be static.
    static const std::array<BoostEc, 6> set = {
        BoostEc(boost::system::system_category()),  BoostEc(boost::system::generic_category()),
        BoostEc(boost::asio::error::get_misc_category()), BoostEc(boost::system::system_category()),
        BoostEc(boost::system::system_category()),  BoostEc(boost::asio::error::get_ssl_category()),
    };
    return set;
}

using CategoryTable = std::map<std::string, const std::error_category*, std::less<>>;

const CategoryTable& Table() {
    static const CategoryTable table = [] {
        CategoryTable t;
        // emplace keeps the first entry of a name registered twice.
        for (const auto& category : BoostEcSet()) {
            // Six elements give four names here, as the second and third system entries are
            // dropped.
            t.emplace(category.name(), &category);
        }
        t.emplace(std::system_category().name(), &std::system_category());
        // Values received under "generic" are in the numbering of GenericErrc.
        t.emplace(GenericCategory().name(), &GenericCategory());
        t.emplace(errc::GetReplicatorCategory().name(), &errc::GetReplicatorCategory());
        t.emplace(errc::GetEncryptionCategory().name(), &errc::GetEncryptionCategory());
        t.emplace(errc::GetGateCategory().name(), &errc::GetGateCategory());
        return t;
    }();
    return table;
}

}  // namespace

std::error_code ToStdErrorCode(const boost::system::error_code& code) {
    return {code.value(), BoostCategoryAdapter::Get(code.category())};
}

const std::error_category& FindErrorCategoryByName(std::string_view name) {
    // Filled once under the thread-safe static initialisation, only read afterwards.
    const auto& table = Table();
    // std::less<> lets the map compare a string_view with its keys without building a std::string.
    const auto it = table.find(name);
    return it != table.end() ? *it->second : GenericCategory();
}

std::error_code ConvertBoostErrorCode(const boost::system::error_code& code) {
    const std::string name = std::string("boost.") + code.category().name();
    return {code.value(), FindErrorCategoryByName(name)};
}

const std::error_code& EndOfStreamErrorCode() {
    static const std::error_code code =
        ConvertBoostErrorCode(boost::asio::error::make_error_code(boost::asio::error::eof));
    return code;
}

const std::error_code& OperationAbortedErrorCode() {
    // On Linux this is ECANCELED, 125 in the system category, which becomes 125 under
    // "boost.system".
    static const std::error_code code = ConvertBoostErrorCode(
        boost::asio::error::make_error_code(boost::asio::error::operation_aborted));
    return code;
}

}  // namespace vyr
