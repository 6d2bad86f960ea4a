#include "message/MessageFileNamer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "config/store/RegistryStore.h"
#include "config/store/ccRegistry_Key.h"
#include "base/ccException.h"
#include "base/UniqueFd.h"

namespace korvex {
namespace {

constexpr const char* kProduct = "Korvex";
// Numbers are taken from the store in blocks: it holds the last number of the
// block in use, so a restart goes on after the block (a few numbers are
// skipped, none is handed out twice) and the store is written once per block
// instead of once per message.
constexpr unsigned kNumbersPerBlock = 100;

unsigned toNumber(const std::string& text) {
    return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
}

// The Globals key, opened (and created) on the given store.
ccRegistry_Key globalsKey(RegistryStore& store) {
    ccRegistry_Key key(store, ccRegistry_Key::Root::LocalMachine);
    if (!key.CreateSubKey(ProductKeyPath(kProduct) + "\\Globals"))
        throw ccException("CreateSubKey(" + ProductKeyPath(kProduct) + "\\Globals) failed");
    return key;
}

}  // namespace

MessageFileNamer::MessageFileNamer(RegistryStore* store, std::function<std::time_t()> clock)
    : store_(store), clock_(std::move(clock)) {}

MessageFileNamer& MessageFileNamer::Default() {
    static MessageFileNamer namer;
    return namer;
}

void MessageFileNamer::loadOnce() {
    if (loaded_) return;
    RegistryStore& store = store_ ? *store_ : RegistryStore::Default();
    ccRegistry_Key key = globalsKey(store);
    counter_.number = toNumber(key.ReadString("Global_Message_Num", "0"));
    reserved_ = counter_.number;
    counter_.day = static_cast<int>(toNumber(key.ReadString("Day", "1")));
    counter_.month = static_cast<int>(toNumber(key.ReadString("Month", "1")));
    counter_.year = static_cast<int>(toNumber(key.ReadString("Year", "2000")));
    // Any four-digit year is plausible; a narrower window would throw away a
    // valid stored date and restart the numbering on every start.
    if (counter_.year < 2000 || counter_.year > 9999) {
        counter_.year = 2000;
        counter_.month = 1;
        counter_.day = 1;
    }
    if (counter_.month < 1 || counter_.month > 12) counter_.month = 1;
    if (counter_.day < 1 || counter_.day > 31) counter_.day = 1;
    loaded_ = true;
}

std::string MessageFileNamer::advance() {
    loadOnce();
    const std::time_t now = clock_();
    std::tm local{};
    localtime_r(&now, &local);
    const int year = local.tm_year + 1900, month = local.tm_mon + 1, day = local.tm_mday;
    const bool newDay = counter_.year != year || counter_.month != month || counter_.day != day;
    if (newDay) {
        counter_ = Counter{0, day, month, year};
        reserved_ = 0;
    }
    ++counter_.number;
    if (newDay || counter_.number > reserved_) {
        RegistryStore& store = store_ ? *store_ : RegistryStore::Default();
        ccRegistry_Key key = globalsKey(store);
        if (newDay) {
            key.WriteValue(ccRegistry_Value("Day", std::to_string(day)));
            key.WriteValue(ccRegistry_Value("Month", std::to_string(month)));
            key.WriteValue(ccRegistry_Value("Year", std::to_string(year)));
        }
        const unsigned blockEnd = counter_.number + kNumbersPerBlock - 1;
        // Only a stored block counts: a failed write is tried again with the next number.
        if (key.WriteValue(ccRegistry_Value("Global_Message_Num", std::to_string(blockEnd)))) reserved_ = blockEnd;
    }
    char token[32];
    std::snprintf(token, sizeof token, "%04d%02d%02d%08u", counter_.year, counter_.month,
                  counter_.day, counter_.number);
    return token;
}

std::string MessageFileNamer::NextToken() {
    std::lock_guard lock(lock_);
    return advance();
}

std::string MessageFileNamer::NextFileName(const std::string& folder) {
    std::lock_guard lock(lock_);
    for (;;) {
        const std::string name = advance() + ".msg";
        const std::string path = folder + "/" + name;
        UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        if (fd) return name;
        if (errno != EEXIST) throw ccException(errnoText("open", path));
        // Taken by a message the counter no longer knows about: next number.
    }
}

}  // namespace korvex
