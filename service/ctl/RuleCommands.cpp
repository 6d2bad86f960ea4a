/*
 * Implements korvexctl rule: it parses the command words into a DisRule and then lists, adds,
 * removes or moves rules in the store. Every change goes through changeRules, which loads the
 * list, lets a lambda edit it, saves it, deletes sections left past the new end and sets General
 * Updated to 1, all in one store transaction. Bad command words are thrown as UsageError and
 * caught only in RunRuleCommand, which prints them to err and returns 2.
 */
#include "service/ctl/RuleCommands.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>

#include "base/Strings.h"
#include "config/model/Korvex_Configuration.h"
#include "config/rules/RuleRegistry.h"
#include "config/store/ProductKey.h"
#include "config/store/RegistryStore.h"

namespace korvex {
namespace {

// Printed to out for --help and to err after an unknown or missing verb.
constexpr const char* kRuleUsage =
    "usage: korvexctl rule add --name NAME (--if|--if-not WHAT:TEXT)... [--all] [--text-below KIB]\n"
    "                          (--redirect ADDR | --copy ADDR | --delete) [--continue]\n"
    "       korvexctl rule list\n"
    "       korvexctl rule remove INDEX|NAME\n"
    "       korvexctl rule move INDEX POSITION\n"
    "Rules are applied to every downloaded message in list order. A condition is true when TEXT\n"
    "occurs in WHAT, letter case ignored (--if-not: when it does not occur). WHAT is one of\n"
    "  to        the envelope recipients      from      the sender address\n"
    "  subject   the subject                  filename  the attachment file names\n"
    "  text      the message text             header    the message header lines\n"
    "options of add:\n"
    "  --all             every condition must hold (default: any one)\n"
    "  --text-below KIB  'text' conditions search only messages smaller than KIB KiB\n"
    "  --redirect ADDR   deliver the message to ADDR only\n"
    "  --copy ADDR       deliver a copy to ADDR as well\n"
    "  --delete          delete the message (logged with sender and subject)\n"
    "  --continue        go on with the next rules after this one fired (default: stop)\n";

// Thrown by the parsers for bad command words; RunRuleCommand turns it into exit code 2.
struct UsageError {
    std::string text;
};

struct WhatWord {
    const char* word;
    uint32_t type;
};
// Maps each WHAT word of --if to its condition type; parseCondition lowercases first, so "To" and
// "TO" match "to".
constexpr WhatWord kWhatWords[] = {{"to", IfRecipient},   {"from", IfSender}, {"subject", IfSubject},
                                   {"filename", IfAttachment}, {"text", IfText}, {"header", IfHeader}};

bool isNumber(const std::string& s) {
    // Fewer than 9 digits keeps std::stoul from overflowing and the value within uint32_t,
    // 99999999 being the largest accepted; signs and blanks are rejected, so "+5" and "-1" are not
    // numbers.
    return !s.empty() && s.size() < 9 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

DisRuleIF parseCondition(const std::string& option, const std::string& value) {
    // Only the first colon splits, so TEXT may hold colons: "header:X-Tag: a" gives WHAT header
    // and TEXT "X-Tag: a"; "subject:" gives an empty TEXT.
    const size_t colon = value.find(':');
    if (colon == std::string::npos) throw UsageError{option + " needs WHAT:TEXT, not '" + value + "'"};
    const std::string what = LowerCase(value.substr(0, colon));
    const auto found = std::find_if(std::begin(kWhatWords), std::end(kWhatWords),
                                    [&](const WhatWord& w) { return what == w.word; });
    if (found == std::end(kWhatWords)) throw UsageError{"unknown WHAT '" + what + "' (korvexctl rule --help)"};
    DisRuleIF condition;
    condition.IFtype = found->type;
    condition.IF_Parameter = value.substr(colon + 1);
    condition.Invert = option == "--if-not";
    return condition;
}

DisRule parseRule(const std::vector<std::string>& args) {
    DisRule rule;
    // Cleared so that the --name check below passes only when the option supplied a name.
    rule.Name.clear();
    // Held until every option is read, since --text-below may come before or after the --if
    // options it applies to.
    std::optional<uint32_t> textBelow;
    int actions = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Consumes the next word as the option's value by advancing i; a missing value throws.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError{option + " needs a value"};
            return args[++i];
        };
        // A repeated --name keeps the last value.
        if (option == "--name") rule.Name = value();
        else if (option == "--if" || option == "--if-not") rule.conditions.push_back(parseCondition(option, value()));
        else if (option == "--all") rule.connected_by = 1;
        else if (option == "--text-below") {
            const std::string& kib = value();
            if (!isNumber(kib)) throw UsageError{"--text-below needs a number of KiB, not '" + kib + "'"};
            textBelow = static_cast<uint32_t>(std::stoul(kib));
        } else if (option == "--redirect" || option == "--copy") {
            // Every action option counts, so two of them, even the same one twice, fail the
            // actions != 1 check below.
            rule.THEN = option == "--redirect" ? ThenRedirect : ThenCopy;
            rule.THEN_Parameter = Trimmed(value());
            if (rule.THEN_Parameter.find('@') == std::string::npos)
                throw UsageError{option + " needs a mail address, not '" + rule.THEN_Parameter + "'"};
            ++actions;
        } else if (option == "--delete") {
            rule.THEN = ThenDelete;
            ++actions;
        } else if (option == "--continue") rule.Stop_Rule_Processing_here = false;
        else throw UsageError{"unknown option '" + option + "'"};
    }
    if (rule.Name.empty()) throw UsageError{"--name is required"};
    if (rule.conditions.empty()) throw UsageError{"at least one --if or --if-not is required"};
    if (actions != 1) throw UsageError{"exactly one of --redirect, --copy, --delete is required"};
    // Only text conditions take the limit: --if text:offer --if subject:sale --text-below 512 sets
    // 512 KiB on the first condition only.
    if (textBelow)
        for (DisRuleIF& c : rule.conditions)
            if (c.IFtype == IfText) {
                c.CheckTextIfSmaller = true;
                c.CheckTextIfSmallerThan = *textBelow;
            }
    return rule;
}

std::string describe(const DisRule& rule) {
    std::string text = rule.Name + ": if ";
    for (size_t i = 0; i < rule.conditions.size(); ++i) {
        const DisRuleIF& c = rule.conditions[i];
        // connected_by 1 joins the conditions with "and", any other value with "or".
        if (i > 0) text += rule.connected_by == 1 ? " and " : " or ";
        text += std::string(DisRuleIFtypeWord(c.IFtype)) + (c.Invert ? " lacks '" : " contains '") + c.IF_Parameter + "'";
        if (c.IFtype == IfText && c.CheckTextIfSmaller)
            text += " (below " + std::to_string(c.CheckTextIfSmallerThan) + " KiB)";
    }
    switch (rule.THEN) {
        case ThenRedirect: text += " then redirect to " + rule.THEN_Parameter; break;
        case ThenCopy: text += " then copy to " + rule.THEN_Parameter; break;
        case ThenDelete: text += " then delete"; break;
        // Action numbers other than the three known ones, as loaded from the store, are shown with
        // their number.
        default: text += " then nothing (action " + std::to_string(rule.THEN) + ")"; break;
    }
    return text + (rule.Stop_Rule_Processing_here ? ", stop" : ", continue");
}

// Index (1-based) or name of a rule; rules.size() when none matches.
size_t findRule(const std::vector<DisRule>& rules, const std::string& which) {
    // A name made only of digits is always read as an index.
    if (isNumber(which)) {
        const size_t index = std::stoul(which);
        // With 4 rules, "0" and "5" both give 4, the not-found value.
        return index >= 1 && index <= rules.size() ? index - 1 : rules.size();
    }
    const auto it = std::find_if(rules.begin(), rules.end(),
                                 [&](const DisRule& r) { return LowerCase(r.Name) == LowerCase(which); });
    return static_cast<size_t>(it - rules.begin());
}

// Loads the rules, lets change edit them, saves them and signals the daemon,
// in one transaction. change returns false to leave everything as it was.
template <class Change>
bool changeRules(RegistryStore& store, Change&& change) {
    bool changed = false;
    store.Transaction([&] {
        const ProductKey product(store, kProductKey);
        std::vector<DisRule> rules = LoadRules(product);
        const size_t before = rules.size();
        // Returning before SaveRules leaves the store as loaded and changed false.
        if (!change(rules)) return;
        SaveRules(product, rules);
        // A removed last rule would only be ignored; tidy it away.
        for (size_t i = rules.size() + 1; i <= before; ++i)
            product.DeleteSection(std::string(kRulesSection) + "\\" + std::to_string(i));
        // Marks the settings as changed so a running daemon reloads them.
        product.WriteNumber("General", "Updated", 1);
        changed = true;
    });
    return changed;
}

int ruleList(RegistryStore& store, std::ostream& out) {
    const ProductKey product(store, kProductKey);
    std::vector<DisRule> rules;
    store.Transaction([&] { rules = LoadRules(product); });
    for (size_t i = 0; i < rules.size(); ++i) out << i + 1 << ": " << describe(rules[i]) << "\n";
    if (rules.empty()) out << "no rules\n";
    return 0;
}

int ruleRemoveOrMove(RegistryStore& store, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err) {
    // args[0] is present because RunRuleCommand calls this only for remove or move.
    const bool move = args[0] == "move";
    if (args.size() != (move ? 3u : 2u))
        throw UsageError{move ? "usage: korvexctl rule move INDEX POSITION" : "usage: korvexctl rule remove INDEX|NAME"};
    if (move && !isNumber(args[2])) throw UsageError{"POSITION must be a number, not '" + args[2] + "'"};
    std::string name;
    size_t to = 0;
    const bool done = changeRules(store, [&](std::vector<DisRule>& rules) {
        // The rule is looked up inside the transaction, so the index refers to the list as stored
        // at that moment.
        const size_t at = findRule(rules, args[1]);
        if (at == rules.size()) return false;
        name = rules[at].Name;
        DisRule rule = std::move(rules[at]);
        rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(at));
        if (!move) return true;
        // POSITION counts in the list without the moved rule and is clamped to 1..size+1: moving
        // rule 1 of 3 to position 9 puts it last, at 3, and to 0 puts it first.
        to = std::clamp<size_t>(std::stoul(args[2]), 1, rules.size() + 1);
        rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(to - 1), std::move(rule));
        return true;
    });
    if (!done) {
        err << "korvexctl rule " << args[0] << ": no rule '" << args[1] << "'\n";
        return 1;
    }
    if (move)
        out << "rule moved: " << name << " is now rule " << to << "\n";
    else
        out << "rule removed: " << name << "\n";
    return 0;
}

}  // namespace

int RunRuleCommand(RegistryStore& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // --help anywhere wins, even after other words, and returns 0 without touching the store.
    if (std::find(args.begin(), args.end(), "--help") != args.end()) {
        out << kRuleUsage;
        return 0;
    }
    try {
        const std::string verb = args.empty() ? "" : args[0];
        if (verb == "add") {
            const DisRule rule = parseRule(args);
            size_t index = 0;
            // add always changes the list, so the result of changeRules is not checked; index
            // becomes the new rule's 1-based number.
            changeRules(store, [&](std::vector<DisRule>& rules) {
                rules.push_back(rule);
                index = rules.size();
                return true;
            });
            out << "rule " << index << " added: " << describe(rule) << "\n";
            return 0;
        }
        // list takes no further words; "list x" falls through to the usage error.
        if (verb == "list" && args.size() == 1) return ruleList(store, out);
        if (verb == "remove" || verb == "move") return ruleRemoveOrMove(store, args, out, err);
        // An unknown or missing verb prints the full usage after a line break.
        throw UsageError{std::string("\n") + kRuleUsage};
    } catch (const UsageError& e) {
        err << "korvexctl rule: " << e.text << "\n";
        return 2;
    }
}

}  // namespace korvex
