// Every interface of the on-demand scan COM server that crosses processes, described once
// (host/com/idl.h): the scan service object (IQvObODS to IQvObODS5, IQvObODS_NoSession,
// IQvObODS_FromIStream), the scan session (IQvObODSSession to IQvObODSSession7), the
// scan API's scanner, infection records, result collections and callback (qvobps's
// IQvObScan*, IQvObInfection*, IQvObScanResult*, IQvObScanCallback), with their records.
// Each interface extends the one before it; slot order and DISPIDs are the wire and the
// type libraries, so never reorder them.
#pragma once

#include "host/com/com.h"
#include "host/com/typelib.h"

// ---- records ----

#pragma pack(push, 8)
// What wait_for answers for a direct scan.
struct scan_response_info_abi_ {
    // First eight bytes of the answer that wait_for hands back through response_out. Zero is the
    // absence of a score and not the lowest one, so a reader has to test for it before comparing
    // values: 1 already means detected, while 0 says nothing about whether the target is good.
    ULONGLONG reputation;         // 1 to 15: detected; 0: no scanner set one
    // Sits at offset 8 and completes the 16-byte record. Despite the name it is no running count:
    // a filled record carries 1 here whatever the scan did. A caller that zeroes the record before
    // wait_for can therefore tell a filled answer with reputation 0 (0, 1) from a record that was
    // never written (0, 0).
    ULONGLONG resolutions_taken;  // 1 whenever the record is filled
};
// Who handed a memory buffer to enqueue_stream.
struct amsi_stream_metadata_abi_ {
    // A BSTR is a pointer to a length-prefixed UTF-16 string, and by convention a null BSTR means
    // the same as an empty one, so readers must accept both. The record goes into enqueue_stream
    // as an in parameter. By COM's rules the caller keeps ownership and frees the strings after
    // the call, so a server that needs them for a scan running later has to take copies.
    BSTR calling_application_name;
    // Second of three neighbouring strings of the same type, at offset 8 in a 64-bit build.
    // Exchanging it with either neighbour would still compile and keep every asserted size and
    // offset, yet the two sides of the call would then read each other's strings. Keep the order
    // as it is.
    BSTR calling_process_name;
    // Describes the parent only by name: the record has a process id for the caller but none for
    // its parent, so the parent can't be looked up by id from this record alone. This string ends
    // the pointer part of the record at offset 24 in a 64-bit build.
    BSTR parent_process_name;
    // Windows process ids are 32-bit, so the value is widened here and has to be narrowed again
    // before it goes to a call such as OpenProcess. An id may be reused once its process has gone;
    // by the time a queued scan reads it, it can belong to another process.
    ULONGLONG calling_process_pid;
    // At offset 32 in a 64-bit build, with the same type as the process id before it. The
    // assertions below check the record's total size and the offset of buffer_size, and neither
    // changes if these two ids trade places, so their order must be kept by hand.
    ULONGLONG session_id;
    // Last field, and the one whose offset is asserted: three 8-byte pointers and two 8-byte
    // integers come first, 3 * 8 + 2 * 8 = 40. The size travels beside the stream as a separate
    // value, so it is what the caller stated and not something measured from the IStream.
    ULONGLONG buffer_size;
};
// The end of a synchronous session scan.
struct scan_finished_info_ {
    // The six fields of this record are ULONG, which stays 32 bits wide in 64-bit Windows programs
    // too. They follow each other without padding at offsets 0, 4, 8, 12, 16 and 20, so the layout
    // is the same for 32-bit and 64-bit callers of ScanSynchronous.
    ULONG found;
    // Kept as a number of its own next to found, at offset 4. The record does not tie the two
    // together, so don't derive one from the other.
    ULONG issues;
    // At offset 8. GetScanStatistic reports its totals as separate VARIANTs, whereas a synchronous
    // scan returns its figures in this one plain record, which has no type tag to tell a missing
    // value from 0.
    ULONG resolved;
    // Being 32 bits wide, it holds at most 4294967295. A wider counter copied into it would lose
    // its upper bits without any error, so check the range if the source of this figure ever
    // becomes 64-bit.
    ULONG scanned;
    // At offset 16, directly before status and of the same type. The compiler accepts one in place
    // of the other, so code that fills or reads the record should name the fields instead of
    // relying on their position.
    ULONG state;
    // Its asserted offset of 20 also guards what stands before it: a ULONG added or removed
    // earlier in the record would move this field and stop the build.
    ULONG status;
};
#pragma pack(pop)
// Two 8-byte integers and no pointers, 2 * 8 = 16, so this holds for 32-bit and 64-bit builds
// alike. The assertions stop the build when a record changes size, which matters because the two
// ends of a call may be separately built programs that must agree on the bytes.
static_assert(sizeof(scan_response_info_abi_) == 16);
// True only with 8-byte pointers: 3 * 8 + 3 * 8 = 48. With 4-byte pointers the strings would take
// 12 bytes, padding would bring the first integer to 16, buffer_size would land at 32 and the
// record would be 40 bytes long, so a 32-bit build stops here.
static_assert(sizeof(amsi_stream_metadata_abi_) == 48 && offsetof(amsi_stream_metadata_abi_, buffer_size) == 40);
// Six 4-byte fields give 24, and the last begins at 5 * 4 = 20. The pack value of 8 is only an
// upper limit on alignment; ULONG aligns to 4 anyway, so no padding arises.
static_assert(sizeof(scan_finished_info_) == 24 && offsetof(scan_finished_info_, status) == 20);

// These lists repeat each record's fields in the order of its declaration, because C++ macros
// can't read a struct's members themselves. A field added to a struct has to be added to its list
// at the same place, and to the assertions above. The entries are written side by side without
// commas, as in the method tables' parameter lists. The strings in the second record also need
// more than a byte copy between processes, since a pointer means nothing in another address space.
HALVO_COM_STRUCT(scan_response_info_abi_, (F, reputation)(F, resolutions_taken))
HALVO_COM_STRUCT(amsi_stream_metadata_abi_, (F, calling_application_name)(F, calling_process_name)
                                                (F, parent_process_name)(F, calling_process_pid)(F, session_id)
                                                (F, buffer_size))
HALVO_COM_STRUCT(scan_finished_info_, (F, found)(F, issues)(F, resolved)(F, scanned)(F, state)(F, status))

// ---- the scan service object (QVOBODSLib) ----

#define HALVO_IQvObODS_METHODS(M)                                                                       \
    M(GetScanSession, (in, LONG, lCreationFlags)(in, LONG, lScanType)(out, VARIANT, pvdispScanSession)   \
                          (out, VARIANT, pvbCreatedNew)(out, VARIANT, plScanType)(retval, LONG, plResult), 0x1)
HALVO_COM_INTERFACE(IQvObODS, IDispatch, "FF05BE55-95A5-4E80-8482-A56850C4A2FC", HALVO_IQvObODS_METHODS)

#define HALVO_IQvObODS2_METHODS(M) \
    M(ScheduleRestartScan, (in, LONG, lScanObjectType)(in, VARIANT, varWhatToScan)(retval, LONG, plResult), 0x64)
HALVO_COM_INTERFACE(IQvObODS2, IQvObODS, "7F71269F-A5DB-40F3-9C11-7C109DD2C6AF", HALVO_IQvObODS2_METHODS)

#define HALVO_IQvObODS3_METHODS(M) M(StartScheduleScan, , 0xC8)
HALVO_COM_INTERFACE(IQvObODS3, IQvObODS2, "8E1AD861-9798-4CA6-AB29-639DF6C9B912", HALVO_IQvObODS3_METHODS)

#define HALVO_IQvObODS4_METHODS(M) M(StartRestartScan, , 0x12C)
HALVO_COM_INTERFACE(IQvObODS4, IQvObODS3, "4F06DBDC-0D99-473E-BF86-34E3FB6A34DD", HALVO_IQvObODS4_METHODS)

#define HALVO_IQvObODS_NoSession_METHODS(M)                                                               \
    M(enqueue, (in, VARIANT, target_requested)(in, ULONGLONG, target_type)(in, ULONGLONG, target_info)     \
                   (in, ULONGLONG, resolutions_allowed)(in, ULONGLONG, scanners_requested)                 \
                   (out, ULONGLONG, id_out), 0x190)                                                        \
    M(wait_for, (in, ULONGLONG, id_in)(in, ULONGLONG, timeout_ms)(out, scan_response_info_abi_, response_out), \
      0x191)
HALVO_COM_INTERFACE(IQvObODS_NoSession, IQvObODS4, "BB151D56-6FFE-4398-9DCE-EE09DAEF63E1",
                    HALVO_IQvObODS_NoSession_METHODS)

#define HALVO_IQvObODS_FromIStream_METHODS(M)                                                           \
    M(enqueue_stream, (in, IStream*, stream)(in, amsi_stream_metadata_abi_*, metadata)                   \
                          (in, ULONGLONG, target_info)(in, ULONGLONG, resolutions_allowed)               \
                          (in, ULONGLONG, scanners_requested)(out, ULONGLONG, id_out), 0x1F4)
HALVO_COM_INTERFACE(IQvObODS_FromIStream, IQvObODS_NoSession, "A5390E9A-FEDF-4DE9-9E1E-AFBF15A87CA2",
                    HALVO_IQvObODS_FromIStream_METHODS)

#define HALVO_IQvObODS5_METHODS(M)                                                                      \
    M(enqueue2, (in, VARIANT, target_requested)(in, ULONGLONG, target_type)(in, ULONGLONG, target_info)  \
                    (in, ULONGLONG, resolutions_allowed)(in, ULONGLONG, scanners_requested)              \
                    (in, BSTR, app_name)(in, BSTR, original_url)(out, ULONGLONG, id_out), 0x258)
HALVO_COM_INTERFACE(IQvObODS5, IQvObODS_FromIStream, "6F63C159-1440-49B3-AACA-D9AA82F2DD56",
                    HALVO_IQvObODS5_METHODS)

// ---- the scan session (QVOBODSLib) ----

#define HALVO_IQvObODSSession_METHODS(M)                                                               \
    M(GetScanType, (retval, LONG, plScanType), 0x1)                                                     \
    M(SetConfigId, (in, LONG, lConfigId), 0x2)                                                          \
    M(GetConfigId, (retval, LONG, plConfigId), 0x3)                                                     \
    M(GetScanProgress, (out, VARIANT, pvProgressID)(out, VARIANT, pvProgressInfo1)                      \
                           (out, VARIANT, pvProgressInfo2), 0x4)                                        \
    M(CloseSession, (retval, LONG, plResult), 0x5)                                                      \
    M(StartDATUpdate, (retval, LONG, plResult), 0x64)                                                   \
    M(SkipDATUpdate, (retval, LONG, plResult), 0x65)                                                    \
    M(GetScanner, (retval, IDispatch*, ppScanner2), 0xC8)                                               \
    M(GetScanResult, (retval, IDispatch*, ppScanResult), 0xC9)                                          \
    M(HasActionableItem, (retval, LONG, plActionableItem), 0xCA)
HALVO_COM_INTERFACE(IQvObODSSession, IDispatch, "0C560F42-15BF-4FF4-867D-3B7D396D8BC9",
                    HALVO_IQvObODSSession_METHODS)

#define HALVO_IQvObODSSession2_METHODS(M)                                                               \
    M(StartScan, (in, VARIANT, variantWhatToScanRegistry)(in, VARIANT, variantWhatToScanCookies)         \
                     (in, VARIANT, variantWhatToScanFile)(retval, LONG, plResult), 0x12C)               \
    M(StartScanWithUpdate, (in, VARIANT, variantWhatToScanRegistry)(in, VARIANT, variantWhatToScanCookies) \
                               (in, VARIANT, variantWhatToScanFile)(retval, LONG, plResult), 0x12D)
HALVO_COM_INTERFACE(IQvObODSSession2, IQvObODSSession, "0E5A2DD2-6368-4A08-B8B1-8348149BA6CF",
                    HALVO_IQvObODSSession2_METHODS)

#define HALVO_IQvObODSSession3_METHODS(M) \
    M(HasActionableItem3, (in, BOOL, bIncludingPUP)(retval, LONG, plActionableItem), 0x190)
HALVO_COM_INTERFACE(IQvObODSSession3, IQvObODSSession2, "B55DE7DB-D461-4958-9EBE-30E63892A0D9",
                    HALVO_IQvObODSSession3_METHODS)

#define HALVO_IQvObODSSession4_METHODS(M)                 \
    M(SetControl, (in, LONG, lControlCode), 0x1F4)         \
    M(GetControl, (retval, LONG, plControlCode), 0x1F5)
HALVO_COM_INTERFACE(IQvObODSSession4, IQvObODSSession3, "F990E9B2-E72F-49AB-9CB6-758F50BAA003",
                    HALVO_IQvObODSSession4_METHODS)

#define HALVO_IQvObODSSession5_METHODS(M)                                                                   \
    M(GetScanInformation, (out, VARIANT, pvProgressID)(out, VARIANT, pvInfo1)(out, VARIANT, pvInfo2)         \
                              (out, VARIANT, pvScanType)(out, VARIANT, pvPercentage)                          \
                              (out, VARIANT, pvIsPausingOrPaused)(out, VARIANT, pvIsPauseAllowed)             \
                              (out, VARIANT, pvIsSkipAllowed)(out, VARIANT, pvCurrentObjectName), 0x259)      \
    M(GetScanStatistic, (out, VARIANT, pvTotalScanned)(out, VARIANT, pvTotalDetected)                        \
                            (out, VARIANT, pvTotalResolved)(out, VARIANT, pvScanned)                          \
                            (out, VARIANT, pvDetectedByObject)(out, VARIANT, pvDetected)                      \
                            (out, VARIANT, pvResolved)(retval, LONG, plResult), 0x25A)                        \
    M(GetInfectionList, (in, LONG, lInfectionType)(in, LONG, lInfectionStatusCategory)                       \
                            (retval, VARIANT, pvInfectionList), 0x25B)                                        \
    M(GetInfectionDetails, (in, LONG, lInfectionID)(out, VARIANT, pvStatus)(out, VARIANT, pvObjectType)      \
                               (out, VARIANT, pvObjectName)(out, VARIANT, pvVirusCount)                       \
                               (out, VARIANT, pvVirusTypes)(out, VARIANT, pvVirusNames)                       \
                               (out, VARIANT, pvCleanables)(out, VARIANT, pvIsRootkit)                        \
                               (retval, LONG, plResult), 0x25C)                                               \
    M(GetPUPDetails, (in, LONG, lID)(out, VARIANT, pvStatus)(out, VARIANT, pvName)                           \
                         (out, VARIANT, pvAffectedFiles)(out, VARIANT, pvAffectedRegistries)                  \
                         (out, VARIANT, pvAffectedCookies)(out, VARIANT, pvAffectedProcesses)                 \
                         (out, VARIANT, pvAffectedBootSectors)(retval, LONG, plResult), 0x25D)                \
    M(GetInfectionStatus, (in, LONG, lInfectionID)(retval, LONG, plStatus), 0x25E)                           \
    M(GetPUPStatus, (in, LONG, lPUPID)(retval, LONG, plStatus), 0x25F)                                       \
    M(PerformAction, (in, LONG, lActionID)(in, VARIANT, vInfectionIDs)(retval, LONG, plResult), 0x260)       \
    M(PerformActionPUP, (in, LONG, lActionID)(in, VARIANT, vPUPIDs)(retval, LONG, plResult), 0x261)          \
    M(Scan, (retval, LONG, plResult), 0x262)                                                                 \
    M(GetRebootInfo, (out, VARIANT, pvNeedReboot)(out, VARIANT, pvNeedRestartScan), 0x263)                   \
    M(GetDetectionSummary, (out, VARIANT, pvCount)(out, VARIANT, pvNames)(out, VARIANT, pvTypes)             \
                               (out, VARIANT, pvStatuses)(out, VARIANT, pvCategories), 0x264)
HALVO_COM_INTERFACE(IQvObODSSession5, IQvObODSSession4, "BE0D3D8B-446D-4AD7-8243-F6166D3C7CFF",
                    HALVO_IQvObODSSession5_METHODS)

#define HALVO_IQvObODSSession6_METHODS(M)                                                               \
    M(GetCurrentFile, (out, VARIANT, pvFileName)(retval, LONG, plResult), 0x2BD)                        \
    M(StopScan, (retval, LONG, plResult), 0x2BE)                                                        \
    M(Pause, (retval, LONG, plResult), 0x2BF)                                                           \
    M(Resume, (retval, LONG, plResult), 0x2C0)                                                          \
    M(IsPauseAllowed, (retval, LONG, plResult), 0x2C1)                                                  \
    M(IsSkipAllowed, (retval, LONG, plResult), 0x2C2)                                                   \
    M(IsPausingOrPaused, (retval, LONG, plResult), 0x2C3)                                               \
    M(StartScanFromProcess, (in, VARIANT, variantWhatToScanRegistry)(in, VARIANT, variantWhatToScanFile) \
                                (in, ULONG, callingPid)(retval, LONG, plResult), 0x2C4)                 \
    M(ScanFromProcess, (in, ULONG, callingPid)(retval, LONG, plResult), 0x2C5)
HALVO_COM_INTERFACE(IQvObODSSession6, IQvObODSSession5, "D67507EF-8C1B-46F3-940B-8FA9086B889E",
                    HALVO_IQvObODSSession6_METHODS)

#define HALVO_IQvObODSSession7_METHODS(M)                                                            \
    M(ScanSynchronous, (in, VARIANT, variantWhatToScanRegistry)(in, VARIANT, variantWhatToScanFile)   \
                           (in, ULONG, callingPid)(out, scan_finished_info_, scan_info), 0x321)
HALVO_COM_INTERFACE(IQvObODSSession7, IQvObODSSession6, "8121928A-A598-4C9D-A22E-D9DF2DCD5104",
                    HALVO_IQvObODSSession7_METHODS)

// ---- the scan API (qvobps) ----
// qvobps fixes only the slot order and the ids; the split between the versions and the
// DISPIDs (in slot order) are ours. Reserved takes nothing the server reads.

#define HALVO_IQvObScan_METHODS(M)                                                                      \
    M(Reserved, )                                                                                       \
    M(Scan, (in, VARIANT, variantWhatToScanFile)(in, IDispatch*, pdispCallback)(out, LONG, plResult))   \
    M(EnableNotification, (in, LONG, lType)(in, LONG, lValue)(out, LONG, plResult))                     \
    M(GetCurrentFile, (out, VARIANT, pvFileName)(out, LONG, plResult))                                  \
    M(Skip, (in, BSTR, bstrFileName)(out, LONG, plResult))                                              \
    M(Pause, (out, LONG, plResult))                                                                     \
    M(Resume, (out, LONG, plResult))
HALVO_COM_INTERFACE(IQvObScan, IDispatch, "90FD3C81-2B44-43DD-B93C-80CC798F10EB", HALVO_IQvObScan_METHODS)

#define HALVO_IQvObScan2_METHODS(M)                                                                     \
    M(Stop, (out, LONG, plResult))                                                                      \
    M(SetScanCallback2, (in, IDispatch*, pdispCallback)(out, LONG, plResult))                           \
    M(Scan2, (in, VARIANT, variantWhatToScanRegistry)(in, VARIANT, variantWhatToScanCookies)            \
                 (in, VARIANT, variantWhatToScanFile)(out, LONG, plResult))                             \
    M(IsPauseAllowed, (out, LONG, plResult))                                                            \
    M(IsSkipAllowed, (out, LONG, plResult))                                                             \
    M(IsPausingOrPaused, (out, LONG, plResult))                                                         \
    M(GetProgressPercentage, (out, LONG, plResult))
HALVO_COM_INTERFACE(IQvObScan2, IQvObScan, "D0D564BD-BC70-4A0B-89B7-043AB0135137", HALVO_IQvObScan2_METHODS)

#define HALVO_IQvObScan3_METHODS(M)                                                                     \
    M(SetScanType, (in, LONG, lScanType))                                                               \
    M(GetScanType, (out, LONG, plScanType))                                                             \
    M(SetUserSid, (in, BSTR, bstrUserSid))                                                              \
    M(GetUserSid, (out, BSTR, pbstrUserSid))                                                            \
    M(Scan3, (in, VARIANT, variantWhatToScanRegistry)(in, VARIANT, variantWhatToScanFile)               \
                 (in, ULONG, callingPid)(out, LONG, plResult))
HALVO_COM_INTERFACE(IQvObScan3, IQvObScan2, "7C71E83D-CD20-4D4F-AAD6-4EB6A4A1540F", HALVO_IQvObScan3_METHODS)

#define HALVO_IQvObInfection_METHODS(M)                                                                 \
    M(GetInfectionID, (out, LONG, lInfectionID))                                                        \
    M(GetObjectType, (out, LONG, lObjectType))                                                          \
    M(GetFileName, (out, VARIANT, pvFileName)(out, LONG, plResult))                                     \
    M(GetVirusCount, (out, LONG, lVirusCount))                                                          \
    M(GetVirusType, (in, LONG, lIndex)(out, VARIANT, pvVirusType)(out, LONG, plResult))                 \
    M(GetVirusName, (in, LONG, lIndex)(out, VARIANT, pvVirusName)(out, LONG, plResult))                 \
    M(IsCleanable, (in, LONG, lIndex)(out, VARIANT, pvCleanable)(out, LONG, plResult))                  \
    M(GetInfectionStatus, (out, VARIANT, pvVirusStatus)(out, LONG, plResult))
HALVO_COM_INTERFACE(IQvObInfection, IDispatch, "678EB2A8-C6EB-44E4-A069-029008E82E33",
                    HALVO_IQvObInfection_METHODS)

#define HALVO_IQvObInfection2_METHODS(M) M(IsStealthing, (out, LONG, plIsStealthing))
HALVO_COM_INTERFACE(IQvObInfection2, IQvObInfection, "12510DD1-84D0-4CA4-95D1-595B3831CC8F",
                    HALVO_IQvObInfection2_METHODS)

#define HALVO_IQvObInfection3_METHODS(M) M(GetFileHash, (out, VARIANT, pvHash))
HALVO_COM_INTERFACE(IQvObInfection3, IQvObInfection2, "1FAEFCE7-8193-4B8C-BCEF-CB8C5F71767D",
                    HALVO_IQvObInfection3_METHODS)

#define HALVO_IQvObScanResult_METHODS(M)                                                                \
    M(Next, (out, VARIANT, pvInfection)(out, LONG, plResult))                                           \
    M(Get, (in, LONG, lIndex)(out, VARIANT, pvInfection)(out, LONG, plResult))                          \
    M(Reset, )                                                                                          \
    M(PerformActionByID, (in, VARIANT, vIDs)(in, LONG, lActionID)(in, IDispatch*, pCallback)            \
                             (out, LONG, plResult))                                                     \
    M(PerformAction, (in, LONG, lActionID)(in, IDispatch*, pCallback)(out, LONG, plResult))             \
    M(GetStatus, (out, LONG, plStatus))                                                                 \
    M(GetStats, (in, LONG, lStat)(out, VARIANT, pvStatVal)(out, LONG, plResult))                        \
    M(GetEngineInfo, (out, VARIANT, pvEngineVersion)(out, VARIANT, pvAVVDatVersion)(out, LONG, plResult))
HALVO_COM_INTERFACE(IQvObScanResult, IDispatch, "38183A1A-D279-4DB5-8C80-2535070CED16",
                    HALVO_IQvObScanResult_METHODS)

#define HALVO_IQvObScanResult2_METHODS(M)                                                               \
    M(SetScanCallback2, (in, IDispatch*, pdispCallback)(out, LONG, plResult))                           \
    M(GetEngineInfo2, (out, VARIANT, pvEngineVersion)(out, VARIANT, pvAVVDatVersion)                    \
                          (out, VARIANT, pvTRJDatVersion)(out, VARIANT, pvPUPDatVersion)                \
                          (out, VARIANT, pvExtraDatVersion)(out, LONG, plResult))                       \
    M(GetStats2, (out, VARIANT, pvarStatVals)(out, LONG, plResult))                                     \
    M(PerformActionByID2, (in, VARIANT, vIDs)(in, LONG, lActionID)(out, LONG, plResult))                \
    M(PerformAction2, (in, LONG, lActionID)(out, LONG, plResult))
HALVO_COM_INTERFACE(IQvObScanResult2, IQvObScanResult, "963EED81-E2D3-456E-9ECE-B56B38CBE175",
                    HALVO_IQvObScanResult2_METHODS)

#define HALVO_IQvObScanCallback_METHODS(M) \
    M(Progress, (in, LONG, lProgressID)(in, VARIANT, vInfo1)(in, VARIANT, vInfo2))
HALVO_COM_INTERFACE(IQvObScanCallback, IDispatch, "69434B5E-9D4B-4F40-8CBF-5400AA81D43A",
                    HALVO_IQvObScanCallback_METHODS)

// ---- classes and type libraries ----

inline constexpr CLSID CLSID_CoQvObODS = host::win::make_guid("C98F04D7-CD30-4BB0-B7D7-8DD7448520F2");
// Clients ask COM for a class by this value, so changing it cuts off every program built or
// registered with the old one. The type library lists the class as CoQvObScan, which differs from
// the constant's name; search for both when tracing its use.
inline constexpr CLSID CLSID_CoQVOBScanAPI = host::win::make_guid("3EF62937-0A7B-4F6C-988D-994620390A80");
// In COM an AppID groups classes that share one server process and its settings, such as launch
// permissions or the service that hosts it. It belongs to registration and not to a type library,
// so neither description below mentions it.
inline constexpr GUID APPID_QvODS = host::win::make_guid("9A949AB4-7F25-4FEA-BFE6-EFA897D48401");
// Names the library as a whole, apart from the ids of the classes and interfaces in it. It is the
// first entry of qvobodslib_description, and a registered type library is found by this id
// together with its version.
inline constexpr GUID LIBID_QVOBODSLib = host::win::make_guid("ABA83E18-39DB-4F1D-BC08-E070CE2ADB5A");
// Separate from the service's library id, so the scan API's interfaces can be described and
// registered on their own. The constant ends in qvobps, while the description gives the library
// the name QVOBPSLib.
inline constexpr GUID LIBID_qvobps = host::win::make_guid("A591F293-0DB9-4241-B82A-FD754A9370C4");

namespace halvo::ods {

// QVOBODSLib, resource 1 of the service program.
inline host::com::TypeLibDescription qvobodslib_description() {
    // Builds a fresh description by value on each call. The first list holds fourteen interfaces,
    // each base before what extends it: seven for the service object, then seven for the session.
    // The class entry repeats only the first seven, since a session is a separate object that
    // GetScanSession hands out. Note that IQvObODS5 follows IQvObODS_FromIStream, which it
    // extends, and not IQvObODS4. A new service interface belongs in both lists, a new session
    // interface only in the first.
    return {LIBID_QVOBODSLib,
            "QVOBODSLib",
            1,
            0,
            {IQvObODS::iid, IQvObODS2::iid, IQvObODS3::iid, IQvObODS4::iid, IQvObODS_NoSession::iid,
             IQvObODS_FromIStream::iid, IQvObODS5::iid, IQvObODSSession::iid, IQvObODSSession2::iid,
             IQvObODSSession3::iid, IQvObODSSession4::iid, IQvObODSSession5::iid, IQvObODSSession6::iid,
             IQvObODSSession7::iid},
            {{CLSID_CoQvObODS,
              "CoQvObODS",
              {IQvObODS::iid, IQvObODS2::iid, IQvObODS3::iid, IQvObODS4::iid, IQvObODS_NoSession::iid,
               IQvObODS_FromIStream::iid, IQvObODS5::iid}}}};
}

// The scan API's library (qvobps).
inline host::com::TypeLibDescription qvobps_description() {
    // Nine interfaces from four chains: three for the scanner, three for infection records, two
    // for results and the callback alone. The class names just IQvObScan3, which is enough to
    // reach the scanner's older methods because it extends IQvObScan2 and through it IQvObScan.
    // Infections and results are objects of their own and so are not listed under the class, and
    // the callback goes the other way: the caller passes it in, for example as pdispCallback of
    // Scan. A later scanner version has to be added to the list and put in the class entry.
    return {LIBID_qvobps,
            "QVOBPSLib",
            1,
            0,
            {IQvObScan::iid, IQvObScan2::iid, IQvObScan3::iid, IQvObInfection::iid, IQvObInfection2::iid,
             IQvObInfection3::iid, IQvObScanResult::iid, IQvObScanResult2::iid, IQvObScanCallback::iid},
            {{CLSID_CoQVOBScanAPI, "CoQvObScan", {IQvObScan3::iid}}}};
}

}  // namespace halvo::ods
