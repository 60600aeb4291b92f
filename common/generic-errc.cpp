/*
 * Translates error numbers between the local errno values and the wire numbering, using one table
 * in both directions. Outgoing codes are looked up by their local value and receive the wire
 * number; the category looks up wire numbers to find the local error for message texts and
 * comparisons. Values without a row fall back to Other on the way out and stay unmatched on the
 * way in.
 */
#include "common/generic-errc.h"

#include <array>
#include <string>
#include <utility>

namespace vyr {
namespace {

struct Pair {
    int wire;
    // Its integer value is the platform's errno, which the casts below rely on.
    std::errc local;
};

// Ordered by wire value. Where Linux gives two std::errc the same number (EOPNOTSUPP and ENOTSUP,
// EWOULDBLOCK and EAGAIN), the first row wins when mapping errno to the wire.
constexpr std::array kPairs = {
    Pair{1, std::errc::operation_not_permitted},
    Pair{2, std::errc::no_such_file_or_directory},
    Pair{3, std::errc::no_such_process},
    Pair{4, std::errc::interrupted},
    Pair{5, std::errc::io_error},
    Pair{6, std::errc::no_such_device_or_address},
    Pair{7, std::errc::argument_list_too_long},
    Pair{8, std::errc::executable_format_error},
    Pair{9, std::errc::bad_file_descriptor},
    Pair{10, std::errc::no_child_process},
    Pair{11, std::errc::resource_unavailable_try_again},
    Pair{12, std::errc::not_enough_memory},
    Pair{13, std::errc::permission_denied},
    Pair{14, std::errc::bad_address},
    Pair{16, std::errc::device_or_resource_busy},
    Pair{17, std::errc::file_exists},
    Pair{18, std::errc::cross_device_link},
    Pair{19, std::errc::no_such_device},
    Pair{20, std::errc::not_a_directory},
    Pair{21, std::errc::is_a_directory},
    Pair{22, std::errc::invalid_argument},
    Pair{23, std::errc::too_many_files_open_in_system},
    Pair{24, std::errc::too_many_files_open},
    Pair{25, std::errc::inappropriate_io_control_operation},
    Pair{27, std::errc::file_too_large},
    Pair{28, std::errc::no_space_on_device},
    Pair{29, std::errc::invalid_seek},
    Pair{30, std::errc::read_only_file_system},
    Pair{31, std::errc::too_many_links},
    Pair{32, std::errc::broken_pipe},
    Pair{33, std::errc::argument_out_of_domain},
    Pair{34, std::errc::result_out_of_range},
    Pair{36, std::errc::resource_deadlock_would_occur},
    Pair{38, std::errc::filename_too_long},
    Pair{39, std::errc::no_lock_available},
    Pair{40, std::errc::function_not_supported},
    Pair{41, std::errc::directory_not_empty},
    Pair{42, std::errc::illegal_byte_sequence},
    Pair{100, std::errc::address_in_use},
    Pair{101, std::errc::address_not_available},
    Pair{102, std::errc::address_family_not_supported},
    Pair{103, std::errc::connection_already_in_progress},
    Pair{104, std::errc::bad_message},
    Pair{105, std::errc::operation_canceled},
    Pair{106, std::errc::connection_aborted},
    Pair{107, std::errc::connection_refused},
    Pair{108, std::errc::connection_reset},
    Pair{109, std::errc::destination_address_required},
    Pair{110, std::errc::host_unreachable},
    Pair{111, std::errc::identifier_removed},
    Pair{112, std::errc::operation_in_progress},
    Pair{113, std::errc::already_connected},
    Pair{114, std::errc::too_many_symbolic_link_levels},
    Pair{115, std::errc::message_size},
    Pair{116, std::errc::network_down},
    Pair{117, std::errc::network_reset},
    Pair{118, std::errc::network_unreachable},
    Pair{119, std::errc::no_buffer_space},
    Pair{120, std::errc::no_message_available},
    Pair{121, std::errc::no_link},
    Pair{122, std::errc::no_message},
    Pair{123, std::errc::no_protocol_option},
    Pair{124, std::errc::no_stream_resources},
    Pair{125, std::errc::not_a_stream},
    Pair{126, std::errc::not_connected},
    Pair{127, std::errc::state_not_recoverable},
    Pair{128, std::errc::not_a_socket},
    Pair{129, std::errc::not_supported},
    Pair{130, std::errc::operation_not_supported},
    Pair{132, std::errc::value_too_large},
    Pair{133, std::errc::owner_dead},
    Pair{134, std::errc::protocol_error},
    Pair{135, std::errc::protocol_not_supported},
    Pair{136, std::errc::wrong_protocol_type},
    Pair{137, std::errc::stream_timeout},
    Pair{138, std::errc::timed_out},
    Pair{139, std::errc::text_file_busy},
    Pair{140, std::errc::operation_would_block},
};

// Returns a pointer into the static table, so it stays valid, or null for a number without a row,
// such as 0, 15, 26 or 131.
const Pair* FindWire(int wire) noexcept {
    for (const auto& pair : kPairs) {
        if (pair.wire == wire) {
            return &pair;
        }
    }
    return nullptr;
}

// Error categories are compared by address, so this one stays distinct from
// std::generic_category() although both are named "generic".
class GenericErrcCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "generic"; }

    std::string message(int value) const override {
        if (const Pair* pair = FindWire(value)) {
            // The text is looked up by the local number. On Linux, wire 138 becomes errno 110 and
            // gives the timeout text; passing 138 itself would ask for a different error.
            return std::generic_category().message(static_cast<int>(pair->local));
        }
        // Other has no std::errc counterpart and hence no row, so it needs its own text. A gap
        // such as 15 reads "Unknown error 15".
        if (value == static_cast<int>(GenericErrc::Other)) {
            return "Other error";
        }
        return "Unknown error " + std::to_string(value);
    }

    std::error_condition default_error_condition(int value) const noexcept override {
        if (const Pair* pair = FindWire(value)) {
            // This makes comparisons with std::errc work: wire 138 yields the timed_out condition,
            // although the local number differs.
            return std::make_error_condition(pair->local);
        }
        // The value keeps this category, so Other and unknown numbers equal no std::errc
        // condition.
        return std::error_condition(value, *this);
    }
};

}  // namespace

const std::error_category& GenericCategory() noexcept {
    // There must be a single instance, since its address is its identity. Initialisation of a
    // local static is thread-safe.
    static const GenericErrcCategory category;
    return category;
}

// Found by argument-dependent lookup when a GenericErrc is converted to std::error_code, which the
// trait in the header enables.
std::error_code make_error_code(GenericErrc value) noexcept {
    return {static_cast<int>(value), GenericCategory()};
}

std::error_code ErrnoToGenericCode(int errnoValue) noexcept {
    // The first match decides. On Linux, errno 11 stops at wire 11 and never reaches 140, and
    // errno 95 gives 129, not 130; reordering the rows would change what peers receive.
    for (const auto& pair : kPairs) {
        if (static_cast<int>(pair.local) == errnoValue) {
            return {pair.wire, GenericCategory()};
        }
    }
    // Zero has no row either and would become Other, so success must be handled before calling
    // this.
    return make_error_code(GenericErrc::Other);
}

std::error_code ToGenericCode(std::errc value) noexcept {
    return ErrnoToGenericCode(static_cast<int>(value));
}

std::error_code ToWireErrorCode(const std::error_code& code) noexcept {
    // Success leaves early with its category intact; the lookup would turn it into an error.
    if (!code) {
        return code;
    }
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        // On Linux, a system code 110 leaves as 138.
        return ErrnoToGenericCode(code.value());
    }
    // Codes already in wire form pass through here, so converting twice changes nothing: 138 stays
    // 138.
    return code;
}

}  // namespace vyr
