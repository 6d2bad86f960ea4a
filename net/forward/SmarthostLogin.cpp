/*
 * Builds the OAuth login the forwarding uses at the provider's SMTP server from the Send settings,
 * and gives it three callbacks that write back into the settings store. Every callback goes
 * through whileStored. It rereads the stored refresh token inside one transaction and acts only
 * while that token still equals the one the caller holds. A token replaced in the meantime, for
 * example by a new sign-in, is then neither overwritten nor marked as refused.
 */
#include "net/forward/SmarthostLogin.h"

#include "config/model/Korvex_Configuration.h"
#include "config/model/Scramble.h"
#include "config/store/ProductKey.h"
#include "config/store/RegistryStore.h"
#include "config/store/ccRegistry_Key.h"
#include "config/store/ccRegistry_Value.h"

namespace korvex {
namespace {

constexpr const char* kSection = "Send";
constexpr const char* kRefreshName = "Out_SMTP_OAuth_Refresh_Token";
constexpr const char* kSchemeName = "Out_SMTP_OAuth_Refresh_Token_is_encrypted";
constexpr const char* kRefusalName = "Out_SMTP_OAuth_Refused";

// Runs fn(section) inside one transaction when Send still holds refreshToken.
template <class Fn>
bool whileStored(RegistryStore& store, const std::string& refreshToken, Fn&& fn) {
    // Stays false when the stored token differs, so callers learn that nothing was read or
    // written.
    bool holds = false;
    store.Transaction([&] {
        const ProductKey product(store, kProductKey);
        ccRegistry_Key section = product.Section(kSection);
        // The stored text is restored according to its scheme value, which defaults to plain when
        // absent, before it is compared as clear text.
        const std::string stored =
            RestorePassword(section.ReadString(kRefreshName, ""), section.ReadDWORD(kSchemeName, kPasswordPlain));
        if (stored != refreshToken) return;
        // The section is only opened for writing after the match; the comparison used the
        // read-only key.
        ccRegistry_Key writable = product.CreateSection(kSection);
        fn(writable);
        holds = true;
    });
    return holds;
}

}  // namespace

OAuthLoginHolder SmarthostLogin(const Korvex_Configuration& config) {
    OAuthLoginHolder login;
    // Apart from every account, even one with the same server and user.
    login.identity = std::string("Send\n") + config.Out_SMTP_Server + '\n' + config.Out_SMTP_Username + '\n' +
                     config.Out_SMTP_OAuth_Token_URL + '\n' + config.Out_SMTP_OAuth_Client_ID;
    // signInSettings extends identity with secret, scope and refresh token, so a change to any of
    // these settings yields a different text.
    login.signInSettings = login.identity + '\n' + config.Out_SMTP_OAuth_Client_Secret + '\n' +
                           config.Out_SMTP_OAuth_Scope + '\n' + config.Out_SMTP_OAuth_Refresh_Token;
    login.name = "Weiterleitung an " + config.Out_SMTP_Server;
    login.loginCommand = kSmarthostLoginCommand;
    login.endpoints = {config.Out_SMTP_OAuth_Token_URL, config.Out_SMTP_OAuth_Device_URL, config.Out_SMTP_OAuth_Client_ID,
                       config.Out_SMTP_OAuth_Client_Secret, config.Out_SMTP_OAuth_Scope, {config.CA_File}};
    login.refreshToken = config.Out_SMTP_OAuth_Refresh_Token;
    login.eventLog = config.Enable_Eventlog;
    // The callbacks keep a pointer to the configuration's store, so that store must outlive the
    // returned login.
    RegistryStore* store = &config.Store();
    // Returns whileStored's result: false when the stored token is no longer oldRefresh, in which
    // case nothing is written.
    login.storeRotated = [store](const std::string& oldRefresh, const std::string& newRefresh) {
        return whileStored(*store, oldRefresh, [&](ccRegistry_Key& section) {
            const StoredPassword stored = StoreSecret(newRefresh);
            section.WriteValue(ccRegistry_Value(kSchemeName, stored.scheme));
            section.WriteValue(ccRegistry_Value(kRefreshName, stored.text));
        });
    };
    login.storeRefusal = [store](const std::string& refreshToken, const std::string& fingerprint) {
        whileStored(*store, refreshToken,
                    [&](ccRegistry_Key& section) { section.WriteValue(ccRegistry_Value(kRefusalName, fingerprint)); });
    };
    // Returns "" both when no refusal mark is stored and when the stored token no longer equals
    // refreshToken.
    login.storedRefusal = [store](const std::string& refreshToken) {
        std::string refusal;
        whileStored(*store, refreshToken, [&](ccRegistry_Key& section) { refusal = section.ReadString(kRefusalName, ""); });
        return refusal;
    };
    return login;
}

}  // namespace korvex
