// The scan pipeline's neighbours as COM classes of ScanPipelineDoubles.so, for a
// running MailHost that loads them through its component table. They answer what a
// configuration file of the machine says and append every call, with its arrays, to
// a record file of the machine, so a test in another process can steer and read them.
//
// Configuration: <machine>/scan-doubles/config, one "key<TAB>value" per line, read
// again at every call. Keys:
//   virus.name.<file>     engine: "<rt>[;<virus name>]" for the entry of that name
//   virus.content.<text>  engine: the same for an entry whose bytes hold the text
//   virus.fail.<file>     engine: the HRESULT (hex) ScanStreamForViruses fails with
//   hold.<file>           engine: the scan of that entry waits until this path exists
//   hold.create           engine: the creation of the engine proxy waits until this path exists
//   together.<file>       engine: "<n>": scans of that entry wait (at most 30 s) until n
//                         of them are in the engine at once
//   version.av, version.as  engine: the version texts
//   spam.rt, spam.score, spam.text  engine: the spam answer
//   spam.action, spam.subject       registrator: SpamAction and PR_SUBJECT for rtSpam
//   updated.<file>        registrator: hands back {PR_ATTACH_FILENAME = value}
//   register.fail.<file>  registrator: the HRESULT (hex) the registration fails with
//   ledn.<text>, name.<text>  directory: the mail address of a legacy DN or a name
//   filter.<file>         attachment filter: the rule text matching that entry
//   suspicious            attachment filter: "1" makes every message a mass mailing
//
// Record: <machine>/scan-doubles/calls, one line per call:
//   engine.virus file="..." profile="..." read=<hex of the bytes read>
//   engine.hold file="..."
//   engine.create held / engine.created
//   engine.together file="..." in=<most at once> of=<n>
//   engine.spam profile="..." sender="..." read=<byte count>
//   engine.version
//   register rt=<n> viruses=<array> infected=<array> props=<array>
//   directory.ledn "..." / directory.name "..."
//   filter.isfilter profile="..." name="..." / filter.suspicious profile="..." attach=<n>
// An array is "(null)" or "{name = value, ...}" in name order; a value is
// "<vt>:<text>" with texts quoted and escaped (\r \n \t \\ \"), except FileBody,
// whose bytes are written as "<vt>:hex:<hex>". A virus list is
// "{<virus name> = {<its map>}, ...}".
#pragma once

namespace scandoubles {

inline constexpr const wchar_t* kEngineClsid = L"{A0AD4587-60AE-426B-9B34-F33075CCCA4C}";
inline constexpr const wchar_t* kRegistratorClsid = L"{4A55F93E-736B-43F2-A346-2F071050979C}";
inline constexpr const wchar_t* kDirectoryClsid = L"{7234AE1D-19F0-4E6C-9421-514A72313ABA}";
inline constexpr const wchar_t* kFilterClsid = L"{999C1F80-4C1D-43A3-8796-22A545DF6E61}";

inline constexpr const char* kFolder = "scan-doubles";
inline constexpr const char* kConfigFile = "scan-doubles/config";
inline constexpr const char* kRecordFile = "scan-doubles/calls";

inline constexpr const char* kDefaultAvVersion =
    "plugin: 1, scanner: 1.0.0.0, engine: 1.0.0.0, virus records: 10, updated: 01.01.2026";
inline constexpr const char* kDefaultAsVersion = "spam 1.0";

} // namespace scandoubles
