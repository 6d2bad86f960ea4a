/*
 * ViewerSockets owns the shared ViewerContext, the viewer listeners and the broadcast answer
 * sockets. Open closes whatever is open, rebuilds the context from the settings, opens one
 * listener and, when the address is not loopback, one answer socket per listen address, and hooks
 * Fanout into the log. Close unhooks first, then destroys the sockets. Sweep and Fanout only
 * forward to the listeners and must run on the service thread.
 */
#include "net/viewer/ViewerSockets.h"

#include <unistd.h>
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "base/Strings.h"
#include "config/model/Korvex_Configuration.h"
#include "config/text/class_with_saveload_config.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "net/viewer/ccSocket_Answer_Broadcast.h"
#include "net/viewer/ccSocket_Master_Viewer.h"

namespace korvex {
namespace {

std::string localHostName() {
    char name[1001] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating NUL even when the name is
    // cut; on failure the name is "localhost".
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

}  // namespace

std::vector<std::string> ViewerListenAddresses(const std::string& setting) {
    std::string text = setting;
    for (char& c : text)
        if (c == ',' || c == ';' || c == '\t') c = ' ';
    std::vector<std::string> addresses;
    for (const std::string& part : Split(text, ' ')) {
        const std::string word = Trimmed(part);
        if (word.empty()) continue;
        const bool every = strcasecmp(word.c_str(), "Default") == 0 || strcasecmp(word.c_str(), "Automatic") == 0;
        addresses.push_back(every ? "" : word);
        if (addresses.size() == ViewerSockets::kMaxListenAddresses) break;
    }
    return addresses;
}

bool IsLoopbackAddress(const std::string& address) {
    // A purely textual test: "" (every address) is not loopback, so that case also gets a
    // discovery socket.
    return address.starts_with("127.") || address == "::1" || strcasecmp(address.c_str(), "localhost") == 0;
}

ViewerSockets::ViewerSockets(Dialog_with_Logfile_and_Trigger& log, class_with_saveload_config& transfer)
    : context_(std::make_unique<ViewerContext>(ViewerContext{log, ViewerTransfer(transfer, false), AllowedNetworks(""), ""})),
      transfer_(transfer) {
    transfer_.secrets = SecretHandling::Masked;
}

ViewerSockets::~ViewerSockets() { Close(); }

void ViewerSockets::Open(const Korvex_Configuration& settings) {
    // The listeners hold references into *context_, so they must be destroyed before context_ is
    // replaced below.
    Close();
    context_ = std::make_unique<ViewerContext>(ViewerContext{context_->log,
                                                             ViewerTransfer(transfer_, settings.Viewer_Allow_Upload),
                                                             AllowedNetworks(settings.Viewer_Allowed), localHostName()});
    for (const std::string& rejected : context_->allowed.Rejected())
        context_->log.WriteLogLine(CatalogueText(Text::ViewerRefused, rejected, "no network in Advanced\\Viewer_Allowed"));
    // Fan-out only runs on the thread that called Open, whose reactor owns the sessions.
    serviceThread_ = std::this_thread::get_id();
    for (const std::string& address : ViewerListenAddresses(settings.Viewer_Listen)) openAddress(address, settings);
    // Lines written by another thread reach the file and the log socket, not
    // the viewers: the sessions belong to the service thread's reactor.
    Log().SetViewerFanout([this](const std::string& bytes) {
        if (std::this_thread::get_id() == serviceThread_) Fanout(bytes);
    });
    // Close unhooks only when this object has set the hook.
    hooked_ = true;
}

void ViewerSockets::openAddress(const std::string& address, const Korvex_Configuration& settings) {
    // "*" names the every-address case in log lines.
    const std::string shown = address.empty() ? "*" : address;
    auto listener = std::make_unique<ccSocket_Master_Viewer>(*context_, settings.Viewer_Port);
    // The listener is kept only when both Create and Listen succeed; otherwise errno's text is
    // logged and this address has no listener.
    if (listener->Create(settings.Viewer_Port, SOCK_STREAM, ccAbstractSocket::kAllEvents, address) && listener->Listen()) {
        listener->AsyncSelect();
        listeners_.push_back(std::move(listener));
    } else {
        context_->log.WriteLogLine(CatalogueText(Text::ViewerListenFailed, shown, settings.Viewer_Port, std::strerror(errno)));
    }
    // Discovery is for the network: a loopback-only service has nobody to answer.
    if (IsLoopbackAddress(address)) return;
    // Each answer socket sends its reply to the configured answer address and port, not back to
    // the sender.
    auto broadcast = std::make_unique<ccSocket_Answer_Broadcast>(*context_, settings.Broadcast_Answer_Address,
                                                                settings.Broadcast_Answer_Port);
    if (broadcast->Create(settings.Broadcast_Port, SOCK_DGRAM, ccAbstractSocket::kAllEvents, address)) {
        broadcast->AsyncSelect();
        broadcasts_.push_back(std::move(broadcast));
    } else {
        context_->log.WriteLogLine(CatalogueText(Text::ViewerListenFailed, shown, settings.Broadcast_Port, std::strerror(errno)));
    }
}

void ViewerSockets::Close() {
    // Unhooking first means no log line reaches a listener while it is being destroyed.
    if (hooked_) Log().SetViewerFanout(nullptr);
    hooked_ = false;
    listeners_.clear();  // each listener closes its sessions
    broadcasts_.clear();
}

void ViewerSockets::Sweep() {
    for (auto& listener : listeners_) listener->Sweep();
}

void ViewerSockets::Fanout(const std::string& bytes) {
    // A drop is logged after the fan-out, and that line fans out again:
    // never into a list that is being walked.
    if (inFanout_) return;
    inFanout_ = true;
    std::vector<std::string> dropped;
    for (auto& listener : listeners_) listener->Fanout(bytes, dropped);
    inFanout_ = false;
    for (const std::string& line : dropped) context_->log.WriteLogLine(line);
}

}  // namespace korvex
