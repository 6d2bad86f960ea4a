// korvexctl send: the forwarding's OAuth 2.0 sign-in at the provider's SMTP
// server, set up like an OAuth mailbox (korvexctl account add --oauth).
#include <algorithm>
#include <iostream>

#include "config/model/Korvex_Configuration.h"
#include "config/model/ListRecords.h"
#include "net/oauth/OAuthPresets.h"
#include "service/ctl/OAuthCommands.h"
#include "service/ctl/SettingsCommands.h"

namespace korvex {
namespace {

// Printed to out for --help (exit 0), and to err with no arguments (exit 2) or after an unknown
// subcommand.
constexpr const char* kSendUsage =
    "usage: korvexctl send oauth PROVIDER --user NAME --client-id ID [options]\n"
    "       korvexctl send oauth-login [--auth-code [--auth-url URL] [--redirect-uri URI]]\n"
    "The forwarding of outgoing mail signs in with OAuth 2.0 (Send\\Out_SMTP_Auth_Method 1):\n"
    "  PROVIDER               business-cloud or mail-cloud (their SMTP server, port 587 with\n"
    "                         STARTTLS, and sending scope), or custom with --token-url and --scope\n"
    "  --user NAME            the mailbox that sends (Out_SMTP_Username)\n"
    "  --client-id ID         the organisation's registered client\n"
    "  --client-secret        a client secret follows on standard input (confidential clients)\n"
    "  --server HOST --port N another SMTP server (STARTTLS stays required)\n"
    "  --token-url URL --device-url URL --scope TEXT   instead of the preset's\n"
    "Then sign in once with send oauth-login (device flow; --auth-code for providers without it).\n"
    "Forwarding itself is switched on with: korvexctl set Send Out_SMTP_enable 1\n";

// Thrown for bad send arguments; RunSendCommand prints it and returns 2, while other exceptions
// return 1.
struct SendUsage {
    std::string text;
};

// The settings of "send oauth" on top of the stored ones.
std::vector<std::string> applySendOAuth(const std::vector<std::string>& args, Korvex_Configuration& model,
                                        std::istream& in, std::ostream& err) {
    // args[1] is the provider; a first word starting with -- means it was left out.
    if (args.size() < 2 || args[1].starts_with("--")) throw SendUsage{"send oauth needs the provider"};
    OAuthAddOptions oauth;
    oauth.provider = args[1];
    std::string server;
    std::string port;
    std::string user;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Consumes the next word as the option's value by advancing i; a missing value throws.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw SendUsage{option + " needs a value"};
            return args[++i];
        };
        if (option == "--user") user = value();
        else if (option == "--server") server = value();
        else if (option == "--port") port = value();
        else if (option == "--oauth") throw SendUsage{"the provider follows \"send oauth\" directly"};
        else if (!TakeOAuthOption(option, value, oauth)) throw SendUsage{"unknown option '" + option + "'"};
    }
    OAuthChoice choice;
    // true selects a preset's sending scope instead of its mailbox scope.
    const std::string problem = ChooseOAuthEndpoints(oauth, true, choice);
    if (!problem.empty()) throw SendUsage{problem};
    if (user.empty()) throw SendUsage{"--user is required"};
    // Digits only, at most five, so std::stoul below cannot throw; an empty port is left unset.
    if (!port.empty() && (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos))
        throw SendUsage{"--port needs a number, not '" + port + "'"};
    // A preset fills the server only without --server, and its port only when --port is absent
    // too; an explicit --server without --port keeps the stored port.
    if (server.empty() && choice.preset) {
        server = choice.preset->smtpServer;
        if (port.empty()) port = std::to_string(choice.preset->smtpPort);
    }
    // A custom provider may keep an SMTP server already in the stored settings.
    if (server.empty() && model.Out_SMTP_Server.empty()) throw SendUsage{"a custom provider needs --server HOST"};
    if (!server.empty()) model.Out_SMTP_Server = server;
    if (!port.empty()) model.Out_SMTP_Port = static_cast<uint32_t>(std::stoul(port));
    // The token goes only over TLS: plain (0) becomes STARTTLS required.
    if (model.Out_SMTP_TLS == 0 || choice.preset) model.Out_SMTP_TLS = 1;
    model.Out_SMTP_needs_Auth = true;
    model.Out_SMTP_Auth_Method = kAuthOAuth;
    model.Out_SMTP_Username = user;
    model.Out_SMTP_OAuth_Token_URL = choice.tokenUrl;
    model.Out_SMTP_OAuth_Device_URL = choice.deviceUrl;
    model.Out_SMTP_OAuth_Scope = choice.scope;
    model.Out_SMTP_OAuth_Client_ID = choice.clientId;
    // ReadPasswordLine takes the secret from in; without --client-secret any stored secret is
    // replaced by an empty one.
    model.Out_SMTP_OAuth_Client_Secret = oauth.readClientSecret ? ReadPasswordLine(in, err) : "";
    // A login belongs to its client and endpoints: the new ones need their own.
    model.Out_SMTP_OAuth_Refresh_Token.clear();
    // All twelve fields this function may change; those left untouched here are written back with
    // their loaded values.
    return {"Out_SMTP_Server",          "Out_SMTP_Port",           "Out_SMTP_TLS",
            "Out_SMTP_needs_Auth",      "Out_SMTP_Auth_Method",    "Out_SMTP_Username",
            "Out_SMTP_OAuth_Token_URL", "Out_SMTP_OAuth_Device_URL", "Out_SMTP_OAuth_Scope",
            "Out_SMTP_OAuth_Client_ID", "Out_SMTP_OAuth_Client_Secret", "Out_SMTP_OAuth_Refresh_Token"};
}

int sendOAuth(RegistryStore& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err) {
    // Starting from the stored settings lets applySendOAuth keep values it does not set, such as a
    // stored server for a custom provider.
    Korvex_Configuration model(store);
    Korvex_Configuration::LoadOptions load;
    load.writeBack = false;
    model.LoadConfiguration(kProductKey, load);
    const std::vector<std::string> changed = applySendOAuth(args, model, in, err);
    StoreSendSettings(store, model, changed);
    // STARTTLS is printed in every case; a TLS value of 2 adds "TLS on connect".
    out << "forwarding set up for OAuth 2.0: " << model.Out_SMTP_Username << " at " << model.Out_SMTP_Server << ":"
        << model.Out_SMTP_Port << " (STARTTLS" << (model.Out_SMTP_TLS == 2 ? ", TLS on connect" : "")
        << ")\nnow sign in once: korvexctl send oauth-login\n";
    return 0;
}

}  // namespace

int RunSendCommand(RegistryStore& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err) {
    if (args.empty()) {
        err << kSendUsage;
        return 2;
    }
    if (std::find(args.begin(), args.end(), "--help") != args.end()) {
        out << kSendUsage;
        return 0;
    }
    // oauth-login is dispatched outside the try and gets the full args, including "oauth-login".
    if (args[0] == "oauth-login") return RunSendOAuthLogin(store, args, in, out, err);
    try {
        if (args[0] == "oauth") return sendOAuth(store, args, in, out, err);
        throw SendUsage{"unknown subcommand '" + args[0] + "'\n" + kSendUsage};
    } catch (const SendUsage& usage) {
        err << "korvexctl send: " << usage.text << "\n";
        return 2;
    } catch (const std::exception& error) {
        err << "korvexctl send: " << error.what() << "\n";
        return 1;
    }
}

}  // namespace korvex
