#pragma once
// The "generic" error values as the system's peers know them: the numbering of the Windows C run time's
// errno values, which differs from Linux's above 34 (ETIMEDOUT is 138 there, 110 here). Codes that leave the
// process (error replies, stream messages, events) carry these values under the category name "generic";
// Linux errno values and std::errc are mapped to them at that boundary, and back for comparisons:
// a GenericErrc code compares equal to the matching std::errc condition.
#include <system_error>

namespace vyr {

enum class GenericErrc : int {
    OperationNotPermitted = 1,
    NoSuchFileOrDirectory = 2,
    NoSuchProcess = 3,
    Interrupted = 4,
    IoError = 5,
    NoSuchDeviceOrAddress = 6,
    ArgumentListTooLong = 7,
    ExecutableFormatError = 8,
    BadFileDescriptor = 9,
    NoChildProcess = 10,
    ResourceUnavailableTryAgain = 11,
    NotEnoughMemory = 12,
    PermissionDenied = 13,
    BadAddress = 14,
    DeviceOrResourceBusy = 16,
    FileExists = 17,
    CrossDeviceLink = 18,
    NoSuchDevice = 19,
    NotADirectory = 20,
    IsADirectory = 21,
    InvalidArgument = 22,
    TooManyFilesOpenInSystem = 23,
    TooManyFilesOpen = 24,
    InappropriateIoControlOperation = 25,
    FileTooLarge = 27,
    NoSpaceOnDevice = 28,
    InvalidSeek = 29,
    ReadOnlyFileSystem = 30,
    TooManyLinks = 31,
    BrokenPipe = 32,
    ArgumentOutOfDomain = 33,
    ResultOutOfRange = 34,
    ResourceDeadlockWouldOccur = 36,
    FilenameTooLong = 38,
    NoLockAvailable = 39,
    FunctionNotSupported = 40,
    DirectoryNotEmpty = 41,
    IllegalByteSequence = 42,
    AddressInUse = 100,
    AddressNotAvailable = 101,
    AddressFamilyNotSupported = 102,
    ConnectionAlreadyInProgress = 103,
    BadMessage = 104,
    OperationCanceled = 105,
    ConnectionAborted = 106,
    ConnectionRefused = 107,
    ConnectionReset = 108,
    DestinationAddressRequired = 109,
    HostUnreachable = 110,
    IdentifierRemoved = 111,
    OperationInProgress = 112,
    AlreadyConnected = 113,
    TooManySymbolicLinkLevels = 114,
    MessageSize = 115,
    NetworkDown = 116,
    NetworkReset = 117,
    NetworkUnreachable = 118,
    NoBufferSpace = 119,
    NoMessageAvailable = 120,
    NoLink = 121,
    NoMessage = 122,
    NoProtocolOption = 123,
    NoStreamResources = 124,
    NotAStream = 125,
    NotConnected = 126,
    StateNotRecoverable = 127,
    NotASocket = 128,
    NotSupported = 129,
    OperationNotSupported = 130,
    Other = 131,
    ValueTooLarge = 132,
    OwnerDead = 133,
    ProtocolError = 134,
    ProtocolNotSupported = 135,
    WrongProtocolType = 136,
    StreamTimeout = 137,
    TimedOut = 138,
    TextFileBusy = 139,
    OperationWouldBlock = 140,
};

// The category of GenericErrc, named "generic". Its default condition of a known value is the matching
// std::errc condition, so `code == std::errc::timed_out` holds for GenericErrc::TimedOut.
const std::error_category& GenericCategory() noexcept;

std::error_code make_error_code(GenericErrc value) noexcept;

// A Linux errno value as a GenericErrc code; an errno without a counterpart becomes GenericErrc::Other.
std::error_code ErrnoToGenericCode(int errnoValue) noexcept;

// A std::errc value as a GenericErrc code.
std::error_code ToGenericCode(std::errc value) noexcept;

// The form of `code` that may leave the process: codes of std::generic_category() and std::system_category()
// (both hold errno values on Linux) become GenericErrc codes; success and every other category are unchanged.
std::error_code ToWireErrorCode(const std::error_code& code) noexcept;

}  // namespace vyr

template <>
struct std::is_error_code_enum<vyr::GenericErrc> : std::true_type {};
