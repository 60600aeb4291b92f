/*
 * Checks that error codes keep their meaning when they are reduced to a category name and a number
 * and looked up again, and when they arrive from Boost. Tables of cases run through the
 * conversion, lookup and message functions. Category addresses are compared as well as names,
 * because std::error_code treats two objects with the same name as different categories. Expected
 * numbers and texts are written as literals, so a change to a production table fails here instead
 * of silently altering what another node receives.
 */
#include "common/error-category.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include "common/errc-categories.h"
#include "common/generic-errc.h"
#include "common/management-error-category.h"

namespace vyr {
namespace {

// Wire numbers are a fixed set of their own that only partly agrees with the platform's errno. On
// Linux, invalid_argument is 22 in both, but timed_out is errno 110 and must become 138, and
// function_not_supported is 38 and must become 40. Sending the raw errno would therefore pass some
// of these cases and fail others.
TEST(GenericErrcTest, WireValuesAndErrnoMapping) {
    struct Case {
        std::errc local;
        int wire;
    };
    const Case cases[] = {
        {std::errc::not_enough_memory, 12},   {std::errc::bad_address, 14},
        {std::errc::invalid_argument, 22},    {std::errc::result_out_of_range, 34},
        {std::errc::function_not_supported, 40}, {std::errc::address_not_available, 101},
        {std::errc::connection_already_in_progress, 103}, {std::errc::bad_message, 104},
        {std::errc::operation_canceled, 105}, {std::errc::connection_aborted, 106},
        {std::errc::operation_in_progress, 112}, {std::errc::no_buffer_space, 119},
        {std::errc::not_supported, 129},      {std::errc::owner_dead, 133},
        {std::errc::protocol_error, 134},     {std::errc::timed_out, 138},
        {std::errc::device_or_resource_busy, 16}, {std::errc::resource_unavailable_try_again, 11},
    };
    for (const auto& c : cases) {
        // One loop checks the number, the category and the text together, since a code can have
        // the right number under the wrong category object.
        const std::error_code code = ToGenericCode(c.local);
        EXPECT_EQ(code.value(), c.wire) << static_cast<int>(c.local);
        EXPECT_STREQ(code.category().name(), "generic");
        EXPECT_EQ(&code.category(), &GenericCategory());
        // The project code compares equal to the standard condition.
        EXPECT_TRUE(code == c.local) << c.wire;
        // The text must follow the meaning and not the number: wire value 138 has to read like the
        // local timed_out, whatever number the platform gives that.
        EXPECT_EQ(code.message(), std::make_error_code(c.local).message());
        // std::errc enumerators have the values of the errno macros, so the cast yields a real
        // errno and both ways in must reach the same code.
        EXPECT_EQ(ErrnoToGenericCode(static_cast<int>(c.local)), code);
    }
    // 0x7FFF (32767) stands for an errno without a mapping: it must become Other, not travel on as
    // a raw number.
    EXPECT_EQ(ErrnoToGenericCode(0x7FFF), make_error_code(GenericErrc::Other));
    // Guards the comparison with standard conditions from the other side: the equality checks in
    // the loop would also pass if a project code matched every condition.
    EXPECT_FALSE(make_error_code(GenericErrc::TimedOut) == std::errc::io_error);
}

TEST(GenericErrcTest, WireFormOfCodes) {
    // Native codes come in two kinds, the system category here and the standard generic category
    // below; both carry errno values and must be translated to the project's numbers.
    EXPECT_EQ(ToWireErrorCode(std::error_code(ETIMEDOUT, std::system_category())),
              make_error_code(GenericErrc::TimedOut));
    EXPECT_EQ(ToWireErrorCode(std::make_error_code(std::errc::connection_aborted)),
              make_error_code(GenericErrc::ConnectionAborted));
    // The enum converts implicitly through is_error_code_enum. Its code already belongs to a
    // category of the project, so value 2 must come back untouched and not be read as errno 2.
    const std::error_code replicator = errc::ReplicatorErrc::ReplicationStopped;
    EXPECT_EQ(ToWireErrorCode(replicator), replicator);
    // A default-constructed code means success, and the conversion must not turn it into an error.
    // The test looks at the truth value alone, that is, whether the number is zero.
    EXPECT_FALSE(ToWireErrorCode(std::error_code()));
}

TEST(CategoryTableTest, LookupByName) {
    struct Case {
        const char* name;
        const std::error_category* expected;
    };
    // Names match exactly: "Boost.system" with a capital letter falls back to the generic
    // category, as the empty name does. So does "zqk", the name that the management category
    // reports, which means a lookup by that name does not lead back to the management category.
    const Case cases[] = {
        {"system", &std::system_category()},
        {"generic", &GenericCategory()},
        {"replicator", &errc::GetReplicatorCategory()},
        {"encryption", &errc::GetEncryptionCategory()},
        {"gate", &errc::GetGateCategory()},
        {"Boost.system", &GenericCategory()},
        {"zqk", &GenericCategory()},
        {"", &GenericCategory()},
    };
    for (const auto& c : cases) {
        // Compares addresses, because a code rebuilt on a different object with the same name
        // would not equal the local one.
        EXPECT_EQ(&FindErrorCategoryByName(c.name), c.expected) << c.name;
    }
    // These are checked by name alone. That is enough to show they were found, since the fallback
    // object would answer "generic".
    const char* boostNames[] = {"boost.system", "boost.generic", "boost.asio.misc", "boost.asio.ssl"};
    for (const char* name : boostNames) {
        EXPECT_STREQ(FindErrorCategoryByName(name).name(), name);
    }
    // Boost's system category must stay apart from the standard one, or equal numbers from the two
    // would compare as the same error.
    EXPECT_NE(&FindErrorCategoryByName("boost.system"), &FindErrorCategoryByName("system"));
}

TEST(BoostBridgeTest, AdapterIsSharedPerCategory) {
    // The two codes differ in value but share a Boost category, so they must share one adapter
    // object. An adapter made per call would make two conversions of the same error unequal. The
    // adapter's name is spelled with a hyphen, unlike the dotted "boost.generic" of the lookup
    // table.
    const auto a = ToStdErrorCode(boost::system::errc::make_error_code(boost::system::errc::permission_denied));
    const auto b = ToStdErrorCode(boost::system::errc::make_error_code(boost::system::errc::io_error));
    EXPECT_EQ(&a.category(), &b.category());
    EXPECT_STREQ(a.category().name(), "boost-generic");
    // ENOENT is 2, and the adapter has to pass on both that number and Boost's own text unchanged.
    const auto notFound = ToStdErrorCode(boost::system::error_code(ENOENT, boost::system::system_category()));
    EXPECT_STREQ(notFound.category().name(), "boost-system");
    EXPECT_EQ(notFound.value(), 2);
    EXPECT_EQ(notFound.message(), boost::system::error_code(ENOENT, boost::system::system_category()).message());
}

TEST(BoostBridgeTest, ConvertBoostErrorCode) {
    // Asio's end of file is no errno but value 2 in Asio's misc category, so it must keep that
    // category: 2 under an errno-based one would read as a missing file.
    EXPECT_EQ(ConvertBoostErrorCode(boost::asio::error::make_error_code(boost::asio::error::eof)),
              EndOfStreamErrorCode());
    EXPECT_STREQ(EndOfStreamErrorCode().category().name(), "boost.asio.misc");
    EXPECT_EQ(EndOfStreamErrorCode().value(), 2);
    // A category outside the table keeps its value under the generic category.
    const auto unknown = ConvertBoostErrorCode(boost::asio::error::make_error_code(boost::asio::error::host_not_found));
    // Only the number survives this conversion, so the result no longer shows that it began as a
    // name-resolution error.
    EXPECT_EQ(&unknown.category(), &GenericCategory());
    EXPECT_EQ(unknown.value(), static_cast<int>(boost::asio::error::host_not_found));
    // Success has to stay success, whatever category the empty Boost code carries.
    EXPECT_FALSE(ConvertBoostErrorCode(boost::system::error_code()));
}

TEST(ReplicationCategoriesTest, StaticTexts) {
    // Holds the category by reference, since error categories cannot be copied; the getters return
    // objects that outlive the table.
    struct Case {
        const std::error_category& category;
        int value;
        const char* text;
    };
    // Values just outside each range are included: 0, 14 and -1 around the replicator's 1 to 13,
    // and 4 after the encryption codes. Management codes such as 0xF0000003 exceed INT_MAX, so the
    // cast stores them as negative ints with the same bits. Their unknown text must print the
    // unsigned form: 0xF000000C reads 4026531852, not a negative number.
    const Case cases[] = {
        {errc::GetReplicatorCategory(), 0, "replicator category: unknown message"},
        {errc::GetReplicatorCategory(), 1, "Session is completed"},
        {errc::GetReplicatorCategory(), 2, "Replication stopped"},
        {errc::GetReplicatorCategory(), 3, "Reconnect is in progress"},
        {errc::GetReplicatorCategory(), 4, "Replication is disabled"},
        {errc::GetReplicatorCategory(), 5, "Replication is enabled"},
        {errc::GetReplicatorCategory(), 6, "Client unauthorized"},
        {errc::GetReplicatorCategory(), 7, "Connection id changed"},
        {errc::GetReplicatorCategory(), 8, "Another client connected"},
        {errc::GetReplicatorCategory(), 9, "DIE response dropped"},
        {errc::GetReplicatorCategory(), 10, "Another node is not configured"},
        {errc::GetReplicatorCategory(), 11, "Replication is reset"},
        {errc::GetReplicatorCategory(), 12, "Test Failover is in progress"},
        {errc::GetReplicatorCategory(), 13,
         "Replication data loss detected. Retransmission of missing data will be initiated"},
        {errc::GetReplicatorCategory(), 14, "replicator category: unknown message"},
        {errc::GetReplicatorCategory(), -1, "replicator category: unknown message"},
        {errc::GetEncryptionCategory(), 1,
         "Another node has requested an encryption, but it is not enabled on current node"},
        {errc::GetEncryptionCategory(), 2,
         "Current node has an encryption enabled, but another node does not request it"},
        {errc::GetEncryptionCategory(), 3, "Cannot decrypt message, possible due mismatching keys"},
        {errc::GetEncryptionCategory(), 4, "encryption category: unknown message"},
        {errc::GetGateCategory(), 1, "Connection target is not recognized. No rule exists."},
        {errc::GetGateCategory(), 0, "Gate error"},
        {errc::GetGateCategory(), 2, "Gate error"},
        {GetManagementErrorCategory(), static_cast<int>(0xF0000003), "Cannot find a replicator"},
        {GetManagementErrorCategory(), static_cast<int>(0xF0000004), "Replication is in progress"},
        {GetManagementErrorCategory(), static_cast<int>(0xF0000005), "Hash calculation is in progress"},
        {GetManagementErrorCategory(), static_cast<int>(0xF0000006), "Another task is in progress"},
        {GetManagementErrorCategory(), static_cast<int>(0xF0000007), "Timeout exceeded"},
        {GetManagementErrorCategory(), static_cast<int>(0xF0000008), "I/O filter failed"},
        {GetManagementErrorCategory(), static_cast<int>(0xF0000009), "I/O filter not connected"},
        {GetManagementErrorCategory(), static_cast<int>(0xF000000A), "Replication is stopped"},
        {GetManagementErrorCategory(), static_cast<int>(0xF000000B), "Cannot find a restore point"},
        {GetManagementErrorCategory(), static_cast<int>(0xF000000C), "Unknown code 4026531852"},
        {GetManagementErrorCategory(), static_cast<int>(0xF000000E), "Task execution has been interrupted"},
        {GetManagementErrorCategory(), static_cast<int>(0xF000000F), "Failed to acquire datastore quota"},
        {GetManagementErrorCategory(), static_cast<int>(0xF0000010), "Replica is managed by another VYR daemon"},
        {GetManagementErrorCategory(), 0, "Unknown code 0"},
    };
    for (const auto& c : cases) {
        // The category name and value are added to the failure output because all rows share this
        // one assertion.
        EXPECT_EQ(c.category.message(c.value), c.text) << c.category.name() << " " << c.value;
    }
    EXPECT_STREQ(errc::GetReplicatorCategory().name(), "replicator");
    EXPECT_STREQ(errc::GetEncryptionCategory().name(), "encryption");
    EXPECT_STREQ(errc::GetGateCategory().name(), "gate");
    EXPECT_STREQ(GetManagementErrorCategory().name(), "zqk");
}

TEST(ReplicationCategoriesTest, EqualityIsCategoryAndValue) {
    // Both codes have the value 2, so only their categories can tell them apart.
    const std::error_code replicator2 = errc::ReplicatorErrc::ReplicationStopped;
    const std::error_code encryption2 = errc::EncryptionErrc::NotRequestedByAnotherNode;
    EXPECT_NE(replicator2, encryption2);
    // A code rebuilt from its wire form (name and value) equals the local one.
    const std::error_code received(2, FindErrorCategoryByName("replicator"));
    EXPECT_EQ(received, replicator2);
    // Ties the named constant to its literal number, so that renumbering it fails here.
    EXPECT_EQ(MakeErrorCode(kManagementTimeoutCode), MakeErrorCode(0xF0000007));
    // Different values must still share one category object; a new object per call would break
    // equality between management codes.
    EXPECT_EQ(&MakeErrorCode(1).category(), &MakeErrorCode(2).category());
}

}  // namespace
}  // namespace vyr
