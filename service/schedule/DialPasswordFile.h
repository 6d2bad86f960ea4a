#pragma once
// The dial password handed to nmcli as a "passwd-file": a file readable by
// this user only, in a folder of its own, removed when the holder goes out of
// scope (also when the dial fails or throws). The password never appears on a
// command line, where every local user could read it from /proc.
#include <string>
#include <string_view>

namespace korvex {

class DialPasswordFile {
public:
    // The secret keys written, one "key:password" line each. nmcli hands a
    // value only to the setting NetworkManager asks for, so one file serves
    // every kind of dial-up profile: mobile (gsm, cdma), PPPoE and DSL, and
    // VPN plugins that take a user password.
    static constexpr std::string_view kSecretKeys[] = {"gsm.password", "cdma.password", "pppoe.password",
                                                       "adsl.password", "vpn.secrets.password"};

    // Creates the folder (0700) under $TMPDIR or /tmp and the file (0600).
    // Throws ccException when either cannot be made, or when the password
    // holds a line break or NUL, which the line format cannot carry.
    explicit DialPasswordFile(std::string_view password);
    ~DialPasswordFile();
    DialPasswordFile(const DialPasswordFile&) = delete;
    DialPasswordFile& operator=(const DialPasswordFile&) = delete;

    const std::string& path() const { return path_; }

private:
    void remove() noexcept;

    std::string folder_;
    std::string path_;
};

}  // namespace korvex
