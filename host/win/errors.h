// Win32 error codes and HRESULTs with their Windows numbers, the thread's last
// error, the errno mapping and the message texts.
#pragma once

#include <string>
#include <system_error>

#include "host/win/types.h"

// Win32 error codes (DWORD).
#define HALVO_WIN32_ERRORS(X)                                                             \
    X(ERROR_SUCCESS, 0, "The operation completed successfully.")                           \
    X(ERROR_INVALID_FUNCTION, 1, "Incorrect function.")                                    \
    X(ERROR_FILE_NOT_FOUND, 2, "The system cannot find the file specified.")               \
    X(ERROR_PATH_NOT_FOUND, 3, "The system cannot find the path specified.")               \
    X(ERROR_TOO_MANY_OPEN_FILES, 4, "The system cannot open the file.")                    \
    X(ERROR_ACCESS_DENIED, 5, "Access is denied.")                                         \
    X(ERROR_INVALID_HANDLE, 6, "The handle is invalid.")                                   \
    X(ERROR_NOT_ENOUGH_MEMORY, 8, "Not enough memory resources are available to process this command.") \
    X(ERROR_BAD_FORMAT, 11, "An attempt was made to load a program with an incorrect format.") \
    X(ERROR_INVALID_ACCESS, 12, "The access code is invalid.")                             \
    X(ERROR_INVALID_DATA, 13, "The data is invalid.")                                      \
    X(ERROR_OUTOFMEMORY, 14, "Not enough memory resources are available to complete this operation.") \
    X(ERROR_INVALID_DRIVE, 15, "The system cannot find the drive specified.")              \
    X(ERROR_NOT_SAME_DEVICE, 17, "The system cannot move the file to a different disk drive.") \
    X(ERROR_NO_MORE_FILES, 18, "There are no more files.")                                 \
    X(ERROR_WRITE_PROTECT, 19, "The media is write protected.")                            \
    X(ERROR_NOT_READY, 21, "The device is not ready.")                                     \
    X(ERROR_CRC, 23, "Data error (cyclic redundancy check).")                              \
    X(ERROR_BAD_LENGTH, 24, "The program issued a command but the command length is incorrect.") \
    X(ERROR_SEEK, 25, "The drive cannot locate a specific area or track on the disk.")     \
    X(ERROR_WRITE_FAULT, 29, "The system cannot write to the specified device.")           \
    X(ERROR_READ_FAULT, 30, "The system cannot read from the specified device.")           \
    X(ERROR_GEN_FAILURE, 31, "A device attached to the system is not functioning.")        \
    X(ERROR_SHARING_VIOLATION, 32, "The process cannot access the file because it is being used by another process.") \
    X(ERROR_LOCK_VIOLATION, 33, "The process cannot access the file because another process has locked a portion of the file.") \
    X(ERROR_HANDLE_EOF, 38, "Reached the end of the file.")                                \
    X(ERROR_HANDLE_DISK_FULL, 39, "The disk is full.")                                     \
    X(ERROR_NOT_SUPPORTED, 50, "The request is not supported.")                            \
    X(ERROR_BAD_NETPATH, 53, "The network path was not found.")                            \
    X(ERROR_NETNAME_DELETED, 64, "The specified network name is no longer available.")     \
    X(ERROR_BAD_NET_NAME, 67, "The network name cannot be found.")                         \
    X(ERROR_FILE_EXISTS, 80, "The file exists.")                                           \
    X(ERROR_CANNOT_MAKE, 82, "The directory or file cannot be created.")                   \
    X(ERROR_INVALID_PARAMETER, 87, "The parameter is incorrect.")                          \
    X(ERROR_BROKEN_PIPE, 109, "The pipe has been ended.")                                  \
    X(ERROR_OPEN_FAILED, 110, "The system cannot open the device or file specified.")      \
    X(ERROR_BUFFER_OVERFLOW, 111, "The file name is too long.")                            \
    X(ERROR_DISK_FULL, 112, "There is not enough space on the disk.")                      \
    X(ERROR_CALL_NOT_IMPLEMENTED, 120, "This function is not supported on this system.")   \
    X(ERROR_SEM_TIMEOUT, 121, "The semaphore timeout period has expired.")                 \
    X(ERROR_INSUFFICIENT_BUFFER, 122, "The data area passed to a system call is too small.") \
    X(ERROR_INVALID_NAME, 123, "The filename, directory name, or volume label syntax is incorrect.") \
    X(ERROR_INVALID_LEVEL, 124, "The system call level is not correct.")                   \
    X(ERROR_MOD_NOT_FOUND, 126, "The specified module could not be found.")                \
    X(ERROR_PROC_NOT_FOUND, 127, "The specified procedure could not be found.")            \
    X(ERROR_NEGATIVE_SEEK, 131, "An attempt was made to move the file pointer before the beginning of the file.") \
    X(ERROR_DIR_NOT_ROOT, 144, "The directory is not a subdirectory of the root directory.") \
    X(ERROR_DIR_NOT_EMPTY, 145, "The directory is not empty.")                             \
    X(ERROR_BAD_ARGUMENTS, 160, "One or more arguments are not correct.")                  \
    X(ERROR_BAD_PATHNAME, 161, "The specified path is invalid.")                           \
    X(ERROR_BUSY, 170, "The requested resource is in use.")                                \
    X(ERROR_ALREADY_EXISTS, 183, "Cannot create a file when that file already exists.")    \
    X(ERROR_BAD_EXE_FORMAT, 193, "The file is not a valid application.")                   \
    X(ERROR_ENVVAR_NOT_FOUND, 203, "The system could not find the environment option that was entered.") \
    X(ERROR_FILENAME_EXCED_RANGE, 206, "The filename or extension is too long.")           \
    X(ERROR_FILE_TOO_LARGE, 223, "The file size exceeds the limit allowed and cannot be saved.") \
    X(ERROR_PIPE_BUSY, 231, "All pipe instances are busy.")                                \
    X(ERROR_NO_DATA, 232, "The pipe is being closed.")                                     \
    X(ERROR_MORE_DATA, 234, "More data is available.")                                     \
    X(ERROR_WAIT_TIMEOUT, 258, "The wait operation timed out.")                            \
    X(ERROR_NO_MORE_ITEMS, 259, "No more data is available.")                              \
    X(ERROR_DIRECTORY, 267, "The directory name is invalid.")                              \
    X(ERROR_NOT_OWNER, 288, "Attempt to release mutex not owned by caller.")               \
    X(ERROR_TOO_MANY_POSTS, 298, "Too many posts were made to a semaphore.")              \
    X(ERROR_PARTIAL_COPY, 299, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed.") \
    X(ERROR_PROCESS_MODE_ALREADY_BACKGROUND, 402, "The process is already in background processing mode.") \
    X(ERROR_PROCESS_MODE_NOT_BACKGROUND, 403, "The process is not in background processing mode.") \
    X(ERROR_ARITHMETIC_OVERFLOW, 534, "Arithmetic result exceeded 32 bits.")               \
    X(ERROR_INVALID_IMAGE_HASH, 577, "Windows cannot verify the digital signature for this file.") \
    X(ERROR_ELEVATION_REQUIRED, 740, "The requested operation requires elevation.")        \
    X(ERROR_OPERATION_ABORTED, 995, "The I/O operation has been aborted because of either a thread exit or an application request.") \
    X(ERROR_IO_INCOMPLETE, 996, "Overlapped I/O event is not in a signaled state.")        \
    X(ERROR_IO_PENDING, 997, "Overlapped I/O operation is in progress.")                   \
    X(ERROR_NOACCESS, 998, "Invalid access to memory location.")                           \
    X(ERROR_INVALID_FLAGS, 1004, "Invalid flags.")                                         \
    X(ERROR_FILE_INVALID, 1006, "The volume for a file has been externally altered so that the opened file is no longer valid.") \
    X(ERROR_BADDB, 1009, "The configuration registry database is corrupt.")                \
    X(ERROR_BADKEY, 1010, "The configuration registry key is invalid.")                    \
    X(ERROR_CANTOPEN, 1011, "The configuration registry key could not be opened.")         \
    X(ERROR_CANTREAD, 1012, "The configuration registry key could not be read.")           \
    X(ERROR_CANTWRITE, 1013, "The configuration registry key could not be written.")       \
    X(ERROR_REGISTRY_CORRUPT, 1015, "The registry is corrupted.")                          \
    X(ERROR_REGISTRY_IO_FAILED, 1016, "An I/O operation initiated by the registry failed unrecoverably.") \
    X(ERROR_KEY_DELETED, 1018, "Illegal operation attempted on a registry key that has been marked for deletion.") \
    X(ERROR_CHILD_MUST_BE_VOLATILE, 1021, "Cannot create a stable subkey under a volatile parent key.") \
    X(ERROR_NOTIFY_ENUM_DIR, 1022, "A notify change request is being completed and the information is not being returned in the caller's buffer.") \
    X(ERROR_DEPENDENT_SERVICES_RUNNING, 1051, "A stop control has been sent to a service that other running services are dependent on.") \
    X(ERROR_INVALID_SERVICE_CONTROL, 1052, "The requested control is not valid for this service.") \
    X(ERROR_SERVICE_REQUEST_TIMEOUT, 1053, "The service did not respond to the start or control request in a timely fashion.") \
    X(ERROR_SERVICE_NO_THREAD, 1054, "A thread could not be created for the service.")     \
    X(ERROR_SERVICE_DATABASE_LOCKED, 1055, "The service database is locked.")              \
    X(ERROR_SERVICE_ALREADY_RUNNING, 1056, "An instance of the service is already running.") \
    X(ERROR_INVALID_SERVICE_ACCOUNT, 1057, "The account name is invalid or does not exist, or the password is invalid for the account name specified.") \
    X(ERROR_SERVICE_DISABLED, 1058, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.") \
    X(ERROR_SERVICE_DOES_NOT_EXIST, 1060, "The specified service does not exist as an installed service.") \
    X(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, 1061, "The service cannot accept control messages at this time.") \
    X(ERROR_SERVICE_NOT_ACTIVE, 1062, "The service has not been started.")                 \
    X(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, 1063, "The service process could not connect to the service controller.") \
    X(ERROR_EXCEPTION_IN_SERVICE, 1064, "An exception occurred in the service when handling the control request.") \
    X(ERROR_SERVICE_SPECIFIC_ERROR, 1066, "The service has returned a service-specific error code.") \
    X(ERROR_PROCESS_ABORTED, 1067, "The process terminated unexpectedly.")                 \
    X(ERROR_SERVICE_MARKED_FOR_DELETE, 1072, "The specified service has been marked for deletion.") \
    X(ERROR_SERVICE_EXISTS, 1073, "The specified service already exists.")                 \
    X(ERROR_SHUTDOWN_IN_PROGRESS, 1115, "A system shutdown is in progress.")               \
    X(ERROR_OLD_WIN_VERSION, 1150, "The specified program requires a newer version of Windows.") \
    X(ERROR_DLL_INIT_FAILED, 1114, "A dynamic link library (DLL) initialization routine failed.") \
    X(ERROR_NOT_FOUND, 1168, "Element not found.")                                         \
    X(ERROR_CANCELLED, 1223, "The operation was canceled by the user.")                    \
    X(ERROR_ACCESS_DISABLED_BY_POLICY, 1260, "This program is blocked by group policy. For more information, contact your system administrator.") \
    X(ERROR_NOT_ALL_ASSIGNED, 1300, "Not all privileges or groups referenced are assigned to the caller.") \
    X(ERROR_REVISION_MISMATCH, 1306, "Indicates two revision levels are incompatible.")    \
    X(ERROR_NO_SUCH_PRIVILEGE, 1313, "A specified privilege does not exist.")              \
    X(ERROR_INVALID_SID, 1337, "The security ID structure is invalid.")                    \
    X(ERROR_NO_TOKEN, 1008, "An attempt was made to reference a token that does not exist.") \
    X(ERROR_PRIVILEGE_NOT_HELD, 1314, "A required privilege is not held by the client.")   \
    X(ERROR_INTERNAL_ERROR, 1359, "An internal error occurred.")                           \
    X(ERROR_BAD_IMPERSONATION_LEVEL, 1346, "Either a required impersonation level was not provided, or the provided impersonation level is invalid.") \
    X(ERROR_INVALID_WINDOW_HANDLE, 1400, "Invalid window handle.")                            \
    X(ERROR_INVALID_THREAD_ID, 1444, "Invalid thread identifier.")                         \
    X(ERROR_TIMEOUT, 1460, "This operation returned because the timeout period expired.")  \
    X(ERROR_FUNCTION_FAILED, 1627, "Function failed during execution.")                    \
    X(ERROR_DATATYPE_MISMATCH, 1629, "Data supplied is of wrong type.")                     \
    X(ERROR_UNSUPPORTED_TYPE, 1630, "Data of this type is not supported.")                  \
    X(RPC_S_SERVER_UNAVAILABLE, 1722, "The RPC server is unavailable.")                    \
    X(RPC_S_CALL_FAILED, 1726, "The remote procedure call failed.")                        \
    X(RPC_S_CALL_FAILED_DNE, 1727, "The remote procedure call failed and did not execute.") \
    X(ERROR_CANT_RESOLVE_FILENAME, 1921, "The name of the file cannot be resolved by the system.") \
    X(ERROR_INVALID_DATATYPE, 1804, "The specified datatype is invalid.")                  \
    X(ERROR_RESOURCE_DATA_NOT_FOUND, 1812, "The specified image file did not contain a resource section.") \
    X(ERROR_RESOURCE_TYPE_NOT_FOUND, 1813, "The specified resource type cannot be found in the image file.") \
    X(ERROR_RESOURCE_NAME_NOT_FOUND, 1814, "The specified resource name cannot be found in the image file.") \
    X(ERROR_RESOURCE_LANG_NOT_FOUND, 1815, "The specified resource language ID cannot be found in the image file.") \
    X(ERROR_NOT_ENOUGH_QUOTA, 1816, "Not enough quota is available to process this command.") \
    X(ERROR_INVALID_STATE, 5023, "The group or resource is not in the correct state to perform the requested operation.") \
    X(ERROR_ENCRYPTION_FAILED, 6000, "The specified file could not be encrypted.")         \
    X(ERROR_DECRYPTION_FAILED, 6001, "The specified file could not be decrypted.")         \
    X(ERROR_WINHTTP_OUT_OF_HANDLES, 12001, "No more handles could be generated at this time.") \
    X(ERROR_WINHTTP_TIMEOUT, 12002, "The operation timed out.")                            \
    X(ERROR_WINHTTP_INTERNAL_ERROR, 12004, "An internal error occurred.")                  \
    X(ERROR_WINHTTP_INVALID_URL, 12005, "The URL is invalid.")                             \
    X(ERROR_WINHTTP_UNRECOGNIZED_SCHEME, 12006, "The URL does not use a recognized protocol.") \
    X(ERROR_WINHTTP_NAME_NOT_RESOLVED, 12007, "The server name or address could not be resolved.") \
    X(ERROR_WINHTTP_INVALID_OPTION, 12009, "The option is invalid.")                       \
    X(ERROR_WINHTTP_OPTION_NOT_SETTABLE, 12011, "The option value cannot be set.")         \
    X(ERROR_WINHTTP_SHUTDOWN, 12012, "The support function has been shut down.")           \
    X(ERROR_WINHTTP_LOGIN_FAILURE, 12015, "The login attempt failed.")                     \
    X(ERROR_WINHTTP_OPERATION_CANCELLED, 12017, "The operation was canceled.")             \
    X(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, 12018, "The handle type is not correct for this operation.") \
    X(ERROR_WINHTTP_INCORRECT_HANDLE_STATE, 12019, "The handle is not in the correct state for this operation.") \
    X(ERROR_WINHTTP_CANNOT_CONNECT, 12029, "A connection with the server could not be established.") \
    X(ERROR_WINHTTP_CONNECTION_ERROR, 12030, "The connection with the server was terminated abnormally.") \
    X(ERROR_WINHTTP_RESEND_REQUEST, 12032, "The request must be resent.")                  \
    X(ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, 12037, "The server certificate has expired or is not yet valid.") \
    X(ERROR_WINHTTP_SECURE_CERT_CN_INVALID, 12038, "The server certificate name does not match the host.") \
    X(ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, 12044, "The server requests client authentication.") \
    X(ERROR_WINHTTP_SECURE_INVALID_CA, 12045, "The certificate authority is invalid or incorrect.") \
    X(ERROR_WINHTTP_SECURE_CERT_REV_FAILED, 12057, "Revocation of the certificate could not be checked.") \
    X(ERROR_WINHTTP_CANNOT_CALL_BEFORE_OPEN, 12100, "The call cannot be made before the request is opened.") \
    X(ERROR_WINHTTP_CANNOT_CALL_BEFORE_SEND, 12101, "The call cannot be made before the request is sent.") \
    X(ERROR_WINHTTP_CANNOT_CALL_AFTER_SEND, 12102, "The call cannot be made after the request is sent.") \
    X(ERROR_WINHTTP_CANNOT_CALL_AFTER_OPEN, 12103, "The call cannot be made after the request is opened.") \
    X(ERROR_WINHTTP_HEADER_NOT_FOUND, 12150, "The requested header could not be located.")  \
    X(ERROR_WINHTTP_INVALID_SERVER_RESPONSE, 12152, "The server response could not be parsed.") \
    X(ERROR_WINHTTP_INVALID_HEADER, 12153, "The supplied header is invalid.")              \
    X(ERROR_WINHTTP_INVALID_QUERY_REQUEST, 12154, "The request for a header is invalid.")  \
    X(ERROR_WINHTTP_HEADER_ALREADY_EXISTS, 12155, "The header could not be added because it already exists.") \
    X(ERROR_WINHTTP_REDIRECT_FAILED, 12156, "The redirection failed.")                     \
    X(ERROR_WINHTTP_SECURE_CHANNEL_ERROR, 12157, "An error occurred in the secure channel support.") \
    X(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, 12166, "The proxy auto-configuration script is in error.") \
    X(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, 12167, "The proxy auto-configuration script could not be downloaded.") \
    X(ERROR_WINHTTP_SECURE_INVALID_CERT, 12169, "The server certificate is invalid.")      \
    X(ERROR_WINHTTP_SECURE_CERT_REVOKED, 12170, "The server certificate has been revoked.") \
    X(ERROR_WINHTTP_NOT_INITIALIZED, 12172, "The support function has not been initialized.") \
    X(ERROR_WINHTTP_SECURE_FAILURE, 12175, "A security error occurred.")                   \
    X(ERROR_WINHTTP_UNHANDLED_SCRIPT_TYPE, 12176, "The proxy script type is not handled.") \
    X(ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR, 12177, "The proxy script failed to run.")      \
    X(ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR, 12178, "The proxy service failed.")          \
    X(ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE, 12179, "The server certificate is not valid for the requested usage.") \
    X(ERROR_WINHTTP_AUTODETECTION_FAILED, 12180, "The proxy could not be detected.")       \
    X(ERROR_WINHTTP_HEADER_COUNT_EXCEEDED, 12181, "The response has too many headers.")    \
    X(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, 12182, "The response headers are too large.")    \
    X(ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW, 12183, "A chunk header is too large.") \
    X(ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, 12184, "The response exceeded the drain limit.") \
    X(ERROR_WINHTTP_CLIENT_CERT_NO_PRIVATE_KEY, 12185, "The client certificate has no private key.") \
    X(ERROR_WINHTTP_CLIENT_CERT_NO_ACCESS_PRIVATE_KEY, 12186, "The client certificate's private key cannot be accessed.")

// Turns one row into one constant and drops the text: the row of ERROR_ACCESS_DENIED becomes
// "inline constexpr DWORD ERROR_ACCESS_DENIED = 5;". The inline keyword lets any number of source
// files include this header and still share one definition. The name is an ordinary macro argument
// here, so it is expanded before use; a macro of the same name defined earlier, as the Windows SDK
// headers do for these codes, would replace it and break the declaration.
#define HALVO_DEFINE_WIN32(name, value, text) inline constexpr DWORD name = value;
// The constants land in the global namespace, outside host::win, so that code written for Windows
// finds them unqualified. No semicolon follows because each expansion ends with its own. Adding a
// row to the list is enough to get the constant, its text and its name. A repeated name stops the
// build as a redefinition, but a repeated value compiles, and lookups by number then find the
// earlier row.
HALVO_WIN32_ERRORS(HALVO_DEFINE_WIN32)
#undef HALVO_DEFINE_WIN32

inline constexpr DWORD NO_ERROR = 0;
// A wait on several handles answers this value plus the index of the handle that ended it, so the
// result must be read as a range and not only compared with 0. With three handles, 0 to 2 name a
// handle, and MsgWaitForMultipleObjects answers 3 when input is queued. Since DWORD is unsigned
// and this is 0, a test for ">= WAIT_OBJECT_0" is true for any result, even WAIT_FAILED; the upper
// bound does the work.
inline constexpr DWORD WAIT_OBJECT_0 = 0;
// Also a base for an index: in Win32 a wait that gets a mutex whose owner thread ended without
// releasing it answers 128 plus the index of that mutex, for example 130 for the third handle. The
// waiter owns the mutex then, exactly as after WAIT_OBJECT_0, and has to release it; what differs
// is that the data it guards may have been left half changed.
inline constexpr DWORD WAIT_ABANDONED = 0x80;
// In Win32 an alertable wait ends with this value when a queued user callback ran on the waiting
// thread. No handle was acquired, so nothing must be released, and a caller that still wants the
// handle waits again with the time that is left. The number is 192, just past the abandoned range,
// which with the Win32 limit of 64 handles ends at 128 + 63 = 191.
inline constexpr DWORD WAIT_IO_COMPLETION = 0xC0;
// The same number as ERROR_WAIT_TIMEOUT, so win32_message(WAIT_TIMEOUT) finds "The wait operation
// timed out.". It is not ERROR_TIMEOUT (1460), which is what win32_from_errno gives for ETIMEDOUT.
// A wait built on a Linux call that reports ETIMEDOUT therefore has to answer WAIT_TIMEOUT
// explicitly; sending the errno through the mapping would yield a number that callers of a wait do
// not test for.
inline constexpr DWORD WAIT_TIMEOUT = 258;
// Only says that the wait itself failed; the reason is in the thread's last error and has to be
// read from there. It is not an error code: the Win32 list has no row for it, so win32_message
// gives an empty string. Keep results in a DWORD when comparing, since the same bits in an int are
// -1 and in a wider signed type may be either -1 or 4294967295.
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// NTSTATUS values the stand-ins return.
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
// The cast keeps the bit pattern and makes the value negative (-1073741811), which is what a
// "status >= 0" success test relies on. NTSTATUS is a numbering of its own: the same complaint is
// 87 as a Win32 code and 0x80070057 as an HRESULT. The lookups declared below do not know this
// one; hresult_message reads facility 0 from 0xC000000D, has no row for it and answers an empty
// string.
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);

// HRESULTs. The value is written as its 32-bit pattern.
#define HALVO_HRESULTS(X)                                                                  \
    X(S_OK, 0x00000000, "The operation completed successfully.")                            \
    X(S_FALSE, 0x00000001, "The operation completed with a false result.")                  \
    X(E_NOTIMPL, 0x80004001, "Not implemented")                                             \
    X(E_NOINTERFACE, 0x80004002, "No such interface supported")                             \
    X(E_POINTER, 0x80004003, "Invalid pointer")                                             \
    X(E_ABORT, 0x80004004, "Operation aborted")                                             \
    X(E_FAIL, 0x80004005, "Unspecified error")                                              \
    X(E_UNEXPECTED, 0x8000FFFF, "Catastrophic failure")                                     \
    X(E_ACCESSDENIED, 0x80070005, "Access is denied.")                                      \
    X(E_HANDLE, 0x80070006, "The handle is invalid.")                                       \
    X(E_OUTOFMEMORY, 0x8007000E, "Not enough memory resources are available to complete this operation.") \
    X(E_INVALIDARG, 0x80070057, "The parameter is incorrect.")                              \
    X(E_BOUNDS, 0x8000000B, "The operation attempted to access data outside the valid range") \
    X(E_PENDING, 0x8000000A, "The data necessary to complete this operation is not yet available.") \
    X(E_ILLEGAL_METHOD_CALL, 0x8000000E, "A method was called at an unexpected time.")      \
    X(CLASS_E_NOAGGREGATION, 0x80040110, "Class does not support aggregation (or class object is remote)") \
    X(CLASS_E_CLASSNOTAVAILABLE, 0x80040111, "ClassFactory cannot supply requested class")  \
    X(REGDB_E_READREGDB, 0x80040150, "Could not read key from registry")                    \
    X(REGDB_E_WRITEREGDB, 0x80040151, "Could not write key to registry")                    \
    X(REGDB_E_KEYMISSING, 0x80040152, "Could not find the key in the registry")             \
    X(REGDB_E_INVALIDVALUE, 0x80040153, "Invalid value for registry")                       \
    X(REGDB_E_CLASSNOTREG, 0x80040154, "Class not registered")                              \
    X(REGDB_E_IIDNOTREG, 0x80040155, "Interface not registered")                            \
    X(SELFREG_E_TYPELIB, 0x80040200, "Failed to register/unregister type library")          \
    X(SELFREG_E_CLASS, 0x80040201, "Failed to register/unregister class")                   \
    X(CO_E_NOTINITIALIZED, 0x800401F0, "CoInitialize has not been called.")                 \
    X(CO_E_ALREADYINITIALIZED, 0x800401F1, "CoInitialize has already been called.")         \
    X(CO_E_CLASSSTRING, 0x800401F3, "Invalid class string")                                 \
    X(CO_E_APPNOTFOUND, 0x800401F5, "Application not found")                                \
    X(CO_E_DLLNOTFOUND, 0x800401F8, "DLL for class not found")                              \
    X(CO_E_ERRORINDLL, 0x800401F9, "Error in the DLL")                                      \
    X(CO_E_OBJNOTREG, 0x800401FB, "Object is not registered")                               \
    X(CO_E_OBJISREG, 0x800401FC, "Object is already registered")                            \
    X(CO_E_OBJNOTCONNECTED, 0x800401FD, "Object is not connected to server")                \
    X(CO_E_SERVER_EXEC_FAILURE, 0x80080005, "Server execution failed")                      \
    X(CO_E_SERVER_STOPPING, 0x80080008, "Object server is stopping when OLE service contacts it") \
    X(CO_E_WRONG_SERVER_IDENTITY, 0x80004015, "The class is configured to run as a security id different from the caller") \
    X(RPC_E_CALL_REJECTED, 0x80010001, "Call was rejected by callee.")                      \
    X(RPC_E_CALL_CANCELED, 0x80010002, "Call was canceled by the message filter.")          \
    X(RPC_E_CONNECTION_TERMINATED, 0x80010006, "The connection terminated or is in a bogus state and cannot be used any more.") \
    X(RPC_E_SERVER_DIED, 0x80010007, "The callee (server [not server application]) is not available and disappeared.") \
    X(RPC_E_CLIENT_DIED, 0x80010008, "The caller (client) disappeared while the callee (server) was processing a call.") \
    X(RPC_E_INVALID_DATAPACKET, 0x80010009, "The data packet with the marshalled parameter data is incorrect.") \
    X(RPC_E_SERVERFAULT, 0x80010105, "The server threw an exception.")                      \
    X(RPC_E_CHANGED_MODE, 0x80010106, "Cannot change thread mode after it is set.")         \
    X(RPC_E_INVALIDMETHOD, 0x80010107, "The method called does not exist on the server.")   \
    X(RPC_E_DISCONNECTED, 0x80010108, "The object invoked has disconnected from its clients.") \
    X(RPC_E_INVALID_CALLDATA, 0x8001010C, "The call data is invalid.")                      \
    X(RPC_E_WRONG_THREAD, 0x8001010E, "The application called an interface that was marshalled for a different thread.") \
    X(RPC_E_INVALID_HEADER, 0x80010111, "OLE received a packet with an invalid header.")    \
    X(RPC_E_INVALID_OBJECT, 0x80010114, "The requested object does not exist.")             \
    X(RPC_E_CALL_COMPLETE, 0x80010117, "Call context cannot be accessed after call completed.") \
    X(RPC_E_TOO_LATE, 0x80010119, "Security must be initialized before any interfaces are marshalled or unmarshalled. It cannot be changed once initialized.") \
    X(RPC_E_ACCESS_DENIED, 0x8001011B, "Access is denied.")                                 \
    X(RPC_E_TIMEOUT, 0x8001011F, "This operation returned because the timeout period expired.") \
    X(DISP_E_UNKNOWNINTERFACE, 0x80020001, "Unknown interface.")                            \
    X(DISP_E_MEMBERNOTFOUND, 0x80020003, "Member not found.")                               \
    X(DISP_E_PARAMNOTFOUND, 0x80020004, "Parameter not found.")                             \
    X(DISP_E_TYPEMISMATCH, 0x80020005, "Type mismatch.")                                    \
    X(DISP_E_UNKNOWNNAME, 0x80020006, "Unknown name.")                                      \
    X(DISP_E_NONAMEDARGS, 0x80020007, "No named arguments.")                                \
    X(DISP_E_BADVARTYPE, 0x80020008, "Bad variable type.")                                  \
    X(DISP_E_EXCEPTION, 0x80020009, "Exception occurred.")                                  \
    X(DISP_E_OVERFLOW, 0x8002000A, "Out of present range.")                                 \
    X(DISP_E_BADINDEX, 0x8002000B, "Invalid index.")                                        \
    X(DISP_E_BADPARAMCOUNT, 0x8002000E, "Invalid number of parameters.")                    \
    X(DISP_E_PARAMNOTOPTIONAL, 0x8002000F, "Parameter not optional.")                       \
    X(DISP_E_ARRAYISLOCKED, 0x8002000D, "Memory is locked.")                                \
    X(TYPE_E_ELEMENTNOTFOUND, 0x8002802B, "Element not found.")                             \
    X(TYPE_E_REGISTRYACCESS, 0x8002801C, "Error accessing the OLE registry.")              \
    X(TYPE_E_LIBNOTREGISTERED, 0x8002801D, "Library not registered.")                       \
    X(TYPE_E_CANTLOADLIBRARY, 0x80029C4A, "Error loading type library/DLL.")                \
    X(STG_E_INVALIDFUNCTION, 0x80030001, "Unable to perform requested operation.")          \
    X(STG_E_ACCESSDENIED, 0x80030005, "Access Denied.")                                     \
    X(STG_E_INVALIDPOINTER, 0x80030009, "Invalid pointer error.")                           \
    X(STG_E_READFAULT, 0x8003001E, "A disk error occurred during a read operation.")        \
    X(STG_E_WRITEFAULT, 0x8003001D, "A disk error occurred during a write operation.")      \
    X(STG_E_MEDIUMFULL, 0x80030070, "There is insufficient disk space to complete operation.") \
    X(STG_E_INVALIDPARAMETER, 0x80030057, "Invalid parameter error.")                       \
    X(TRUST_E_PROVIDER_UNKNOWN, 0x800B0001, "Unknown trust provider.")                      \
    X(TRUST_E_ACTION_UNKNOWN, 0x800B0002, "The trust verification action specified is not supported by the specified trust provider.") \
    X(TRUST_E_SUBJECT_FORM_UNKNOWN, 0x800B0003, "The form specified for the subject is not one supported or known by the specified trust provider.") \
    X(TRUST_E_SUBJECT_NOT_TRUSTED, 0x800B0004, "The subject is not trusted for the specified action.") \
    X(TRUST_E_NOSIGNATURE, 0x800B0100, "No signature was present in the subject.")          \
    X(CERT_E_EXPIRED, 0x800B0101, "A required certificate is not within its validity period when verifying against the current system clock or the timestamp in the signed file.") \
    X(CERT_E_VALIDITYPERIODNESTING, 0x800B0102, "The validity periods of the certification chain do not nest correctly.") \
    X(CERT_E_ROLE, 0x800B0103, "A certificate that can only be used as an end-entity is being used as a CA or vice versa.") \
    X(CERT_E_PATHLENCONST, 0x800B0104, "A path length constraint in the certification chain has been violated.") \
    X(CERT_E_CRITICAL, 0x800B0105, "A certificate contains an unknown extension that is marked 'critical'.") \
    X(CERT_E_PURPOSE, 0x800B0106, "A certificate being used for a purpose other than the ones specified by its CA.") \
    X(CERT_E_ISSUERCHAINING, 0x800B0107, "A parent of a given certificate in fact did not issue that child certificate.") \
    X(CERT_E_MALFORMED, 0x800B0108, "A certificate is missing or has an empty value for an important field, such as a subject or issuer name.") \
    X(CERT_E_UNTRUSTEDROOT, 0x800B0109, "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust provider.") \
    X(CERT_E_CHAINING, 0x800B010A, "A certificate chain could not be built to a trusted root authority.") \
    X(TRUST_E_FAIL, 0x800B010B, "Generic trust failure.")                                   \
    X(CERT_E_REVOKED, 0x800B010C, "A certificate was explicitly revoked by its issuer.")    \
    X(CERT_E_UNTRUSTEDTESTROOT, 0x800B010D, "The certification path terminates with the test root which is not trusted with the current policy settings.") \
    X(CERT_E_REVOCATION_FAILURE, 0x800B010E, "The revocation process could not continue - the certificate(s) could not be checked.") \
    X(CERT_E_CN_NO_MATCH, 0x800B010F, "The certificate's CN name does not match the passed value.") \
    X(CERT_E_WRONG_USAGE, 0x800B0110, "The certificate is not valid for the requested usage.") \
    X(TRUST_E_EXPLICIT_DISTRUST, 0x800B0111, "The certificate was explicitly marked as untrusted by the user.") \
    X(TRUST_E_BAD_DIGEST, 0x80096010, "The digital signature of the object did not verify.") \
    X(TRUST_E_TIME_STAMP, 0x80096005, "The timestamp signature and/or certificate could not be verified or is malformed.") \
    X(TRUST_E_COUNTER_SIGNER, 0x80096003, "One of the counter signatures was invalid.")     \
    X(TRUST_E_CERT_SIGNATURE, 0x80096004, "The signature of the certificate cannot be verified.") \
    X(TRUST_E_NO_SIGNER_CERT, 0x80096002, "The certificate for the signer of the message is invalid or not found.") \
    X(TRUST_E_SYSTEM_ERROR, 0x80096001, "A system-level error occurred while verifying trust.") \
    X(CRYPT_E_MSG_ERROR, 0x80091001, "An error occurred while performing an operation on a cryptographic message.") \
    X(CRYPT_E_HASH_VALUE, 0x80091007, "The hash value is not correct.")                     \
    X(CRYPT_E_NOT_FOUND, 0x80092004, "Cannot find object or property.")                     \
    X(CRYPT_E_EXISTS, 0x80092005, "The object or property already exists.")                 \
    X(CRYPT_E_FILE_ERROR, 0x80092003, "An error occurred while reading or writing to a file.") \
    X(CRYPT_E_BAD_ENCODE, 0x80092002, "An error occurred during encode or decode operation.") \
    X(CRYPT_E_ASN1_BADTAG, 0x8009310B, "ASN1 bad tag value met.")                           \
    X(CRYPT_E_SECURITY_SETTINGS, 0x80092026, "The cryptographic operation failed due to a local security option setting.") \
    X(CRYPT_E_ATTRIBUTES_MISSING, 0x8009100F, "The cryptographic message does not contain all of the requested attributes.") \
    X(CRYPT_E_NO_MATCH, 0x80092009, "Cannot find the requested object.")                    \
    X(NTE_BAD_SIGNATURE, 0x80090006, "Invalid Signature.")                                  \
    X(NTE_BAD_KEY, 0x80090003, "Bad Key.")                                                  \
    X(NTE_BAD_DATA, 0x80090005, "Bad Data.")                                                \
    X(NTE_NO_MEMORY, 0x8009000E, "Insufficient memory available for the operation.")        \
    X(NTE_INVALID_PARAMETER, 0x80090027, "The parameter is incorrect.")                     \
    X(NTE_NOT_SUPPORTED, 0x80090029, "The requested operation is not supported.")           \
    X(NTE_BUFFER_TOO_SMALL, 0x80090028, "The buffer supplied to a function was too small.") \
    X(SCHED_E_SERVICE_NOT_RUNNING, 0x80041315, "The Task Scheduler service is not running.")

// The u suffix makes each pattern an unsigned literal whatever its size, and the cast then carries
// the 32 bits over into the signed type. E_FAIL, written 0x80004005, is 2147500037 as unsigned and
// -2147467259 as an HRESULT, and that sign is what SUCCEEDED and FAILED look at. As the suffix is
// pasted on, the value in a row has to be one plain number, not an expression.
#define HALVO_DEFINE_HRESULT(name, value, text) inline constexpr HRESULT name = static_cast<HRESULT>(value##u);
// Two of the rows, S_OK and S_FALSE, are successes; the others have the top bit set. Comparing a
// result with S_OK is therefore a narrower test than SUCCEEDED, as it treats S_FALSE as a failure.
// The list is separate from the Win32 one because the numbers overlap with different meanings: 1
// is S_FALSE here and ERROR_INVALID_FUNCTION there, so a lookup has to know which kind of code it
// holds.
HALVO_HRESULTS(HALVO_DEFINE_HRESULT)
#undef HALVO_DEFINE_HRESULT

inline constexpr int FACILITY_NULL = 0;
// The RPC_E rows carry this facility: RPC_E_CHANGED_MODE is 0x80010106, facility 1 and code
// 0x0106. The RPC_S codes do not, although they concern RPC too. They are plain Win32 codes, so
// RPC_S_SERVER_UNAVAILABLE (1722, 0x6BA) becomes 0x800706BA through HRESULT_FROM_WIN32 and reports
// FACILITY_WIN32. A test for RPC trouble has to look at both.
inline constexpr int FACILITY_RPC = 1;
// Shared by the DISP_E and the TYPE_E rows, so the facility alone does not tell a failed call from
// a type library problem. The TYPE_E codes are large: TYPE_E_ELEMENTNOTFOUND is 0x8002802B, and
// its code part 0x802B is 32811, which does not fit a signed 16-bit variable.
inline constexpr int FACILITY_DISPATCH = 2;
// Some STG_E rows reuse a Win32 number as their code part: STG_E_ACCESSDENIED ends in 5 and
// STG_E_MEDIUMFULL in 0x70, which is 112, ERROR_DISK_FULL. The text lookup does not build on that.
// It falls back to the Win32 list for FACILITY_WIN32 alone, so 0x80030002, which has no row, gives
// an empty text even though Win32 code 2 is listed.
inline constexpr int FACILITY_STORAGE = 3;
// COM leaves the codes of this facility to the interface that returns them, so one number can mean
// different things from different sources. The rows here give the meanings used by class
// registration, CoInitialize and the Task Scheduler, for example 0x80040154 for
// REGDB_E_CLASSNOTREG. The lookup by number cannot tell which interface answered, so a component
// with its own codes in this range may get a text that belongs to another.
inline constexpr int FACILITY_ITF = 4;
// Marks an HRESULT that wraps a Win32 code. HRESULT_FROM_WIN32 writes it and hresult_message
// checks for it before looking the low 16 bits up in the Win32 list, so both depend on the same
// number. Shifted into place it is 0x00070000, which is where the familiar 0x8007 prefix of
// failures comes from.
inline constexpr int FACILITY_WIN32 = 7;
// The row CO_E_SERVER_EXEC_FAILURE, 0x80080005, shows why the facility has to be read together
// with the code. Its code part is 5, like that of E_ACCESSDENIED (0x80070005), but the facility is
// 8 and not 7, and the text is "Server execution failed".
inline constexpr int FACILITY_WINDOWS = 8;
// Covers the NTE_E style of codes only in part: the NTE, CRYPT_E and 0x80096xxx TRUST_E rows have
// this facility, while the CERT_E rows and TRUST_E_NOSIGNATURE start with 0x800B, which is
// facility 11 and has no constant here. Code that wants to recognise a signature or certificate
// failure by facility must accept 11 as well as 9.
inline constexpr int FACILITY_SECURITY = 9;

// The sign bit is the severity, so any value from 0 up is a success, S_FALSE included. Do not hand
// it a raw Win32 code: ERROR_ACCESS_DENIED is 5, a positive number, and would count as success.
// Convert with HRESULT_FROM_WIN32 first.
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
// The exact opposite of SUCCEEDED, so one of the two is true for each value. hresult_message uses
// it to keep success values away from the Win32 list, whose texts, apart from the one for 0,
// describe errors.
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// Keeps the low 16 bits, and the result is 0 to 65535 even for a negative hr, because the mask
// clears the sign. E_INVALIDARG (0x80070057) gives 0x57, which is 87, ERROR_INVALID_PARAMETER. The
// number is a Win32 code only if the facility is FACILITY_WIN32, so check that before using it as
// one.
inline constexpr int HRESULT_CODE(HRESULT hr) { return hr & 0xFFFF; }
// Shifting a negative number right fills the top with ones, and the mask removes them together
// with the severity bit: 0x80070005 shifts to 0xFFFF8007, and masking with 0x1FFF leaves 7.
// Without the mask no failure would compare equal to a facility constant.
inline constexpr int HRESULT_FACILITY(HRESULT hr) { return (hr >> 16) & 0x1FFF; }
// The shift alone would give -1 for a failure, since the sign bit is copied downwards; the mask
// turns that into 1. The result is 1 for E_FAIL and 0 for S_OK and S_FALSE, matching the sev
// argument of MAKE_HRESULT.
inline constexpr int HRESULT_SEVERITY(HRESULT hr) { return (hr >> 31) & 1; }
// Joins the three parts without masking them, so the caller keeps them in range: sev 0 or 1, fac
// up to 0x1FFF, code up to 0xFFFF. MAKE_HRESULT(1, FACILITY_ITF, 0x200) gives 0x80040200, the
// value of SELFREG_E_TYPELIB. A code of 0x10005 with the same facility would spill into the next
// field and read back as facility 5, code 5.
inline constexpr HRESULT MAKE_HRESULT(unsigned sev, unsigned fac, unsigned code) {
    // The parameters are unsigned so that shifting a 1 into bit 31 is well defined; the cast at
    // the end reinterprets the pattern, and a severity of 1 makes it negative.
    return static_cast<HRESULT>((sev << 31) | (fac << 16) | code);
}
// Zero stays 0, which is S_OK, and a value that already has its top bit set passes through
// unchanged, so converting a failed HRESULT a second time does no harm. Other codes get severity 1
// and facility 7: ERROR_FILE_NOT_FOUND, 2, becomes 0x80070002. A success HRESULT other than S_OK
// must not be passed in, as S_FALSE would come out as the failure 0x80070001.
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD e) {
    // The cast to the signed type is what lets "<= 0" catch both zero and values with the top bit
    // set; on the unsigned DWORD the test would match zero alone. On the other branch the low 16
    // bits are kept, which is enough for the listed codes: ERROR_WINHTTP_TIMEOUT, 12002 or 0x2EE2,
    // becomes 0x80072EE2.
    return static_cast<HRESULT>(e) <= 0 ? static_cast<HRESULT>(e)
                                        : static_cast<HRESULT>((e & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// The calling thread's last error, as GetLastError/SetLastError keep it.
DWORD GetLastError();
// By Win32 custom a function that succeeds may leave the old value in place, so the last error
// means something only after a call has reported failure, and it should be read before another
// call can replace it. Where a valid result looks like a failure, the caller sets ERROR_SUCCESS
// beforehand and checks afterwards whether it changed.
void SetLastError(DWORD code);

namespace host::win {

// The Win32 error code for a Linux errno value (ERROR_GEN_FAILURE when there is no better one).
DWORD win32_from_errno(int err);
// SetLastError(win32_from_errno(errno)) and return the code.
DWORD set_last_error_from_errno();
// The Windows C runtime's number for a Linux errno value (the number std::errc prints on Windows);
// -1 when the runtime has none.
int crt_errno_from_errno(int err);
// The enumerators of std::errc have the errno values of the platform the program is built for, so
// the cast yields the Linux number that crt_errno_from_errno expects. std::errc::timed_out is 110
// on Linux and comes out as 138. A value-initialised std::errc is 0 and stays 0. Use this where a
// number is printed or stored and must agree with what Windows would show.
inline int crt_errno(std::errc e) { return crt_errno_from_errno(static_cast<int>(e)); }

// Message texts (English, without a trailing line break); empty when the code is unknown.
std::string win32_message(DWORD code);
// Looks for the whole 32-bit value first and then, for a failure with FACILITY_WIN32, for the code
// inside it. A wrapped Win32 error thus has a text whenever the Win32 list has the code, without a
// row of its own. An empty result means neither list knew the value, so a caller that shows the
// text to someone should add the number itself.
std::string hresult_message(HRESULT hr);
// The symbolic name ("ERROR_ACCESS_DENIED", "E_FAIL"); empty when unknown.
std::string_view win32_name(DWORD code);
// Matches the whole value only and does not unwrap Win32 codes as hresult_message does. For
// 0x80070005 it gives "E_ACCESSDENIED", which has a row, but for 0x80070002 it gives an empty view
// although a text exists; win32_name(HRESULT_CODE(hr)) names such a value. A non-empty view points
// at a string literal, so it can be kept for as long as the program runs.
std::string_view hresult_name(HRESULT hr);

// A std::error_category whose values are Win32 codes and whose messages are the texts above.
const std::error_category& win32_category();
// The result tests false for ERROR_SUCCESS and true for any other code, as std::error_code does
// for a nonzero value. The category adds no mapping to the standard conditions, so
// make_win32_error(ERROR_FILE_NOT_FOUND) does not compare equal to
// std::errc::no_such_file_or_directory; compare with another Win32 error, or look at value().
inline std::error_code make_win32_error(DWORD code) {
    // std::error_code stores an int, so a code above 0x7FFFFFFF is held as a negative number.
    // Casting value() back to DWORD restores it, and the category does the same before it looks up
    // the text.
    return std::error_code(static_cast<int>(code), win32_category());
}

}  // namespace host::win
