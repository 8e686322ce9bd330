// The cloud's trust anchor: a PEM CA certificate in a file the machine's owner installed.
// HKLM\SOFTWARE\Tarvex\Ztk "CloudAnchor" (REG_SZ, a Windows path) names it; without the
// value it is cloud-ca.pem in the install folder. Only a file nobody else may change is
// trusted: the file and every folder above it belong to root or to this process's user
// and neither group nor others may write them (a folder with the sticky bit may be
// shared: nobody else can rename or delete what is ours in it), and no link is followed.
#pragma once

#include <cstdint>
#include <string>

namespace cloud_anchor {

inline constexpr char16_t kKey[] = u"SOFTWARE\\Tarvex\\Ztk";
inline constexpr char16_t kValue[] = u"CloudAnchor";
inline constexpr char kDefaultName[] = "cloud-ca.pem";

struct Anchor {
    std::string path;   // the Linux path looked at
    std::string pem;    // the certificate's text when accepted
    std::uint32_t error = 0;  // 0 when accepted; else a Win32 code
    std::string reason;       // why it was refused, for the log
};

// Reads the setting and the file it names, each time (the owner may replace the file).
Anchor Load();

}  // namespace cloud_anchor
