#include "net/oauth/OAuthPresets.h"

#include "base/Strings.h"

namespace korvex {

const std::vector<OAuthPreset>& OAuthPresets() {
    static const std::vector<OAuthPreset> presets = {
        // Business mailboxes whose provider switched basic authentication off;
        // the "common" tenant serves every organisation. offline_access is what
        // brings a refresh token.
        {"business-cloud", "https://login.microsoftonline.com/common/oauth2/v2.0/token",
         "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode",
         "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
         "https://outlook.office.com/IMAP.AccessAsUser.All https://outlook.office.com/POP.AccessAsUser.All offline_access",
         "https://login.microsoftonline.com/common/oauth2/nativeclient", "outlook.office365.com",
         "smtp.office365.com", 587, "https://outlook.office.com/SMTP.Send offline_access"},
        // Its device flow does not grant the mail scope: sign in by code with
        // a desktop client id; the browser ends on the loopback address.
        {"mail-cloud", "https://oauth2.googleapis.com/token", "", "https://accounts.google.com/o/oauth2/v2/auth",
         "https://mail.google.com/", "http://localhost", "imap.gmail.com", "smtp.gmail.com", 587,
         "https://mail.google.com/"},
    };
    return presets;
}

const OAuthPreset* FindOAuthPreset(const std::string& name) {
    for (const OAuthPreset& preset : OAuthPresets())
        if (LowerCase(name) == preset.name) return &preset;
    return nullptr;
}

const OAuthPreset* OAuthPresetByTokenUrl(const std::string& tokenUrl) {
    for (const OAuthPreset& preset : OAuthPresets())
        if (tokenUrl == preset.tokenUrl) return &preset;
    return nullptr;
}

}  // namespace korvex
