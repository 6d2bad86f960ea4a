/*
 * Configures and performs OAuth 2.0 sign-in for mailbox accounts and for the forwarding of
 * outgoing mail. ChooseOAuthEndpoints merges a named preset or a custom provider with command-line
 * overrides and checks the result; ApplyOAuthOptions writes it into an account. The login commands
 * load the stored settings and sign in once by device flow or by authorization code with PKCE.
 * Each then stores only the refresh token and the auth method, together with General Updated, in
 * one store transaction. Usage errors travel as LoginUsage and become exit 2 in reported; other
 * failures become exit 1.
 */
#include "service/ctl/OAuthCommands.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "base/ccException.h"
#include "base/Strings.h"
#include "config/model/AccountFields.h"
#include "config/model/Korvex_Configuration.h"
#include "config/model/SettingKeys.h"
#include "config/store/ProductKey.h"
#include "config/store/RegistryStore.h"
#include "config/store/ccRegistry_Key.h"
#include "net/oauth/DeviceLogin.h"
#include "net/oauth/OAuthClient.h"
#include "net/oauth/OAuthPresets.h"
#include "net/oauth/Pkce.h"

namespace korvex {

const char* const kOAuthAccountUsage =
    "       korvexctl account oauth-login N [--auth-code [--auth-url URL] [--redirect-uri URI]]\n"
    "OAuth 2.0 mailboxes (add, then oauth-login once):\n"
    "  --oauth business-cloud|mail-cloud  a large provider's public endpoints and scope\n"
    "  --oauth custom --token-url URL [--device-url URL] --scope TEXT   any other provider\n"
    "  --client-id ID         the organisation's registered client (required with --oauth)\n"
    "  --client-secret        a client secret follows on standard input (confidential clients)\n"
    "  oauth-login: device flow (prints a URL and a code to enter there); --auth-code for providers\n"
    "  without it (prints a URL; paste the address the browser ends on)\n"
    "  the forwarding signs in the same way: korvexctl send oauth --help\n";

// Returns empty on success or the problem as text. out is reset first, so no earlier preset
// survives a call; given URLs and scope then override the preset's.
std::string ChooseOAuthEndpoints(const OAuthAddOptions& options, bool smtp, OAuthChoice& out) {
    out = OAuthChoice{};
    if (options.provider != "custom") {
        out.preset = FindOAuthPreset(options.provider);
        if (!out.preset) {
            std::string names;
            for (const OAuthPreset& p : OAuthPresets()) names += std::string(names.empty() ? "" : ", ") + p.name;
            return "the provider is one of " + names + " or custom, not '" + options.provider + "'";
        }
        out.tokenUrl = out.preset->tokenUrl;
        out.deviceUrl = out.preset->deviceUrl;
        // smtp picks the preset's sending scope instead of its mailbox scope.
        out.scope = smtp ? out.preset->smtpScope : out.preset->scope;
    }
    if (!options.tokenUrl.empty()) out.tokenUrl = options.tokenUrl;
    if (!options.deviceUrl.empty()) out.deviceUrl = options.deviceUrl;
    if (!options.scope.empty()) out.scope = options.scope;
    out.clientId = options.clientId;
    if (out.clientId.empty()) return "OAuth needs --client-id";
    // Checks preset URLs too; a custom provider without --token-url is refused here because its
    // token URL is still empty.
    if (!out.tokenUrl.starts_with("https://")) return "a custom provider needs --token-url https://...";
    // A device URL is optional; without it, sign-in falls back to the authorization-code flow.
    if (!out.deviceUrl.empty() && !out.deviceUrl.starts_with("https://")) return "--device-url must be an https:// URL";
    return {};
}

// serverFromPreset tells the caller whether Server, IMAP and SSL were filled from the preset.
std::string ApplyOAuthOptions(const OAuthAddOptions& options, POP3_IMAP_Properties& account, bool& serverFromPreset) {
    serverFromPreset = false;
    OAuthChoice choice;
    const std::string problem = ChooseOAuthEndpoints(options, false, choice);
    if (!problem.empty()) return problem;
    account.Auth_Method = kAuthOAuth;
    account.OAuth_Token_URL = choice.tokenUrl;
    account.OAuth_Device_URL = choice.deviceUrl;
    account.OAuth_Scope = choice.scope;
    account.OAuth_Client_ID = choice.clientId;
    // A server the user already gave is kept; only an empty one takes the preset's, and then IMAP
    // over SSL is set.
    if (choice.preset && account.Server.empty()) {
        account.Server = choice.preset->server;
        account.IMAP_not_POP = true;
        account.SSL = true;
        serverFromPreset = true;
    }
    return {};
}

namespace {

// A distinct type, not derived from std::exception, so reported can tell wrong arguments from
// other failures.
struct LoginUsage {
    std::string text;
};

struct LoginOptions {
    size_t number = 0;
    bool authCode = false;
    std::string authUrl;
    std::string redirectUri;
};

// args[0] is the subcommand; numbered: an account number must follow.
LoginOptions parseLogin(const std::vector<std::string>& args, bool numbered, const char* usage) {
    LoginOptions options;
    // Starts at 1 to skip the subcommand word.
    for (size_t i = 1; i < args.size(); ++i) {
        // Takes the next argument as the option's value and advances i past it.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw LoginUsage{args[i] + " needs a value"};
            return args[++i];
        };
        const std::string& a = args[i];
        if (a == "--auth-code") options.authCode = true;
        else if (a == "--auth-url") options.authUrl = value();
        else if (a == "--redirect-uri") options.redirectUri = value();
        else if (numbered && options.number == 0 && !a.empty() && a.size() < 9 &&
                 a.find_first_not_of("0123456789") == std::string::npos)
            options.number = std::stoul(a);
        else throw LoginUsage{"unknown option '" + a + "'"};
    }
    // A missing or zero account number ends in the usage text.
    if (numbered && options.number == 0) throw LoginUsage{usage};
    return options;
}

// Stores the refresh token in POP3\<n> (scrambled) and switches the account
// to OAuth, so that the daemon renews its tokens from now on.
void storeLogin(RegistryStore& store, size_t number, const std::string& refreshToken) {
    // The token, the method and General Updated are written in one transaction. Only these two
    // account fields are saved from the fresh account object, so the account's other stored fields
    // stay as they are.
    store.Transaction([&] {
        const ProductKey product(store, kProductKey);
        ccRegistry_Key key = product.CreateSection("POP3\\" + std::to_string(number));
        POP3_IMAP_Properties account;
        account.OAuth_Refresh_Token = refreshToken;
        account.Auth_Method = kAuthOAuth;
        SaveAccountField(key, *FindAccountField("OAuth_Refresh_Token"), account);
        SaveAccountField(key, *FindAccountField("Auth_Method"), account);
        product.WriteNumber("General", "Updated", 1);
    });
}

// Prints the verification address and code, then polls; sleep and elapsed give
// PollDeviceAuthorization real waiting and elapsed seconds since the start.
OAuthTokenReply deviceLogin(const OAuthClient& client, std::ostream& out) {
    const DeviceAuthorization device = client.StartDevice();
    out << "Open " << device.verificationUri << " and enter the code " << device.userCode << "\n";
    if (!device.verificationUriComplete.empty()) out << "(or open " << device.verificationUriComplete << ")\n";
    // std::endl flushes, so the message shows before polling blocks.
    out << "Waiting for the approval..." << std::endl;
    const auto start = std::chrono::steady_clock::now();
    DevicePolling polling;
    polling.sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
    polling.elapsed = [start] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    };
    return PollDeviceAuthorization(client, device, polling);
}

OAuthTokenReply codeLogin(const OAuthClient& client, const LoginOptions& options, std::istream& in, std::ostream& out) {
    const OAuthEndpoints& endpoints = client.Endpoints();
    const OAuthPreset* preset = OAuthPresetByTokenUrl(endpoints.tokenUrl);
    // An explicit option wins, then the preset found by token URL; a provider that has neither is
    // refused below.
    const std::string authUrl = !options.authUrl.empty() ? options.authUrl : preset ? preset->authorizeUrl : "";
    const std::string redirect = !options.redirectUri.empty() ? options.redirectUri : preset ? preset->redirectUri : "";
    if (authUrl.empty() || redirect.empty())
        throw LoginUsage{"--auth-code needs --auth-url URL and --redirect-uri URI for this provider"};
    const PkcePair pkce = MakePkce();
    // The same state and PKCE pair go into the authorization URL and into the exchange of the
    // pasted result, so each attempt creates them once.
    const std::string state = RandomState();
    out << "Open this address, sign in and allow access:\n"
        << AuthorizationUrl(authUrl, endpoints.clientId, redirect, endpoints.scope, state, pkce.challenge)
        << "\nThen paste the address the browser ends on (or the code): " << std::flush;
    std::string pasted;
    std::getline(in, pasted);
    return client.ExchangeCode(CodeFromRedirect(pasted, state), pkce.verifier, redirect);
}

// One sign-in by device flow, or by code when asked or when the provider has
// no device endpoint; the refresh token it brings.
std::string signInOnce(const OAuthEndpoints& endpoints, const LoginOptions& options, std::istream& in, std::ostream& out) {
    const OAuthClient client(endpoints);
    // Device flow by default; without a device URL the code flow is the only option.
    const bool byCode = options.authCode || endpoints.deviceUrl.empty();
    const OAuthTokenReply reply = byCode ? codeLogin(client, options, in, out) : deviceLogin(client, out);
    // An error reply or a reply without a refresh token throws, so nothing is stored.
    if (!reply.error.empty()) throw ccException("login refused: " + reply.error);
    if (reply.refreshToken.empty())
        throw ccException("the provider sent no refresh token (does the scope ask for offline access?)");
    return reply.refreshToken;
}

// Loads with writeBack off; the login's result is written separately by storeLogin or
// StoreSendSettings.
Korvex_Configuration loadedSettings(RegistryStore& store) {
    Korvex_Configuration model(store);
    Korvex_Configuration::LoadOptions load;
    load.writeBack = false;
    model.LoadConfiguration(kProductKey, load);
    return model;
}

// Runs login and reports its failure as korvexctl's exit codes.
template <class Login>
int reported(const char* command, std::ostream& err, Login&& login) {
    // LoginUsage is caught separately from std::exception: "account oauth-login" without a number
    // prints its usage and returns 2.
    try {
        return login();
    } catch (const LoginUsage& usage) {
        err << "korvexctl " << command << ": " << usage.text << "\n";
        return 2;
    } catch (const std::exception& error) {
        err << "korvexctl " << command << ": " << error.what() << "\n";
        return 1;
    }
}

}  // namespace

int RunOAuthLogin(RegistryStore& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                  std::ostream& err) {
    return reported("account oauth-login", err, [&] {
        const LoginOptions options = parseLogin(args, true, "usage: korvexctl account oauth-login N [--auth-code]");
        const Korvex_Configuration model = loadedSettings(store);
        // Account numbers start at 1: parseLogin refuses 0 and this refuses numbers past the end,
        // so number - 1 is a valid index.
        if (options.number > model.Accounts.size()) throw LoginUsage{"no account " + std::to_string(options.number)};
        const POP3_IMAP_Properties& account = model.Accounts[options.number - 1];
        if (account.OAuth_Token_URL.empty() || account.OAuth_Client_ID.empty())
            throw LoginUsage{"account " + std::to_string(options.number) +
                             " has no OAuth_Token_URL or OAuth_Client_ID (korvexctl account add --oauth ...)"};
        // The endpoints come from the stored account, with the CA_File setting added.
        const std::string refreshToken = signInOnce({account.OAuth_Token_URL, account.OAuth_Device_URL,
                                                     account.OAuth_Client_ID, account.OAuth_Client_Secret,
                                                     account.OAuth_Scope, {model.CA_File}},
                                                    options, in, out);
        // Runs only after a successful sign-in; a failure has already thrown and left the store
        // unchanged.
        storeLogin(store, options.number, refreshToken);
        out << "account " << options.number << " signed in: " << account.Displayname << "\n";
        return 0;
    });
}

int RunSendOAuthLogin(RegistryStore& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                      std::ostream& err) {
    return reported("send oauth-login", err, [&] {
        // Not numbered, so a bare number here is an unknown option.
        const LoginOptions options = parseLogin(args, false, "");
        Korvex_Configuration model = loadedSettings(store);
        if (model.Out_SMTP_OAuth_Token_URL.empty() || model.Out_SMTP_OAuth_Client_ID.empty())
            throw LoginUsage{"Send has no Out_SMTP_OAuth_Token_URL or Out_SMTP_OAuth_Client_ID (korvexctl send oauth ...)"};
        model.Out_SMTP_OAuth_Refresh_Token =
            signInOnce({model.Out_SMTP_OAuth_Token_URL, model.Out_SMTP_OAuth_Device_URL, model.Out_SMTP_OAuth_Client_ID,
                        model.Out_SMTP_OAuth_Client_Secret, model.Out_SMTP_OAuth_Scope, {model.CA_File}},
                       options, in, out);
        // The model is changed in memory; only the two named Send keys are written from it.
        model.Out_SMTP_Auth_Method = kAuthOAuth;
        StoreSendSettings(store, model, {"Out_SMTP_OAuth_Refresh_Token", "Out_SMTP_Auth_Method"});
        out << "forwarding signed in: " << model.Out_SMTP_Username << " at " << model.Out_SMTP_Server << "\n";
        return 0;
    });
}

// Looks each name up among the Send keys and writes its value from model, together with General
// Updated, in one transaction.
void StoreSendSettings(RegistryStore& store, const Korvex_Configuration& model, const std::vector<std::string>& names) {
    store.Transaction([&] {
        const ProductKey product(store, kProductKey);
        ccRegistry_Key section = product.CreateSection("Send");
        for (const std::string& name : names) SaveSettingKey(*FindSettingKey("Send", name), section, model);
        product.WriteNumber("General", "Updated", 1);
    });
}

}  // namespace korvex
