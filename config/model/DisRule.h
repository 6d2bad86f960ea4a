#pragma once
// A distribution rule (section Rules\<n>). Only the place in the settings
// model exists so far: the rule's conditions, actions, loader and saver come
// with the distribution rules themselves, which fill in this record and hook
// into LoadConfiguration, SaveConfiguration and the configuration text at
// the places marked "distribution rules".
namespace korvex {

struct DisRule {
    bool operator==(const DisRule&) const = default;
};

}  // namespace korvex
