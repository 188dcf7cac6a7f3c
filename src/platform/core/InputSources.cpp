/*
 * Keeps a test double of the machine's input sources in memory: installed entries with an enabled
 * flag, the current source, per-id failure statuses and a log of calls. select, enable and disable
 * first log the call, then return any status set for that id without changing anything; otherwise
 * they act and return 0. A selection, through select or userSelects, queues one main-loop job per
 * observer registered at that moment.
 */
#include "platform/core/InputSources.h"

#include "platform/core/EventLoop.h"

#include <algorithm>

namespace platform {

namespace {
std::string idText(const InputSource& source) { return source.id.value_or(""); }
}  // namespace

void InMemoryInputSources::install(InputSource source, bool enabled) {
    installed_.push_back(Installed{std::move(source), enabled});
}

void InMemoryInputSources::uninstall(const std::string& id) {
    // Removes every entry with that id, not only the first; an entry whose id is absent never
    // equals the text.
    std::erase_if(installed_, [&](const Installed& entry) { return entry.source.id == id; });
}

// The first installed entry with the id wins, so its bundle id comes along.
void InMemoryInputSources::setCurrent(const std::string& id) {
    for (const auto& entry : installed_)
        if (entry.source.id == id) {
            current_ = entry.source;
            return;
        }
    // An id that is not installed still becomes current, as a source without a bundle id.
    current_ = InputSource{id, std::nullopt};
}

void InMemoryInputSources::userSelects(const std::string& id) {
    setCurrent(id);
    notifyObservers();
}

bool InMemoryInputSources::isEnabled(const std::string& id) const {
    return std::any_of(installed_.begin(), installed_.end(),
                       [&](const Installed& entry) { return entry.source.id == id && entry.enabled; });
}

std::optional<std::vector<InputSource>> InMemoryInputSources::installedSources(InputSourceProperty property,
                                                                               const std::string& value) {
    std::vector<InputSource> found;
    for (const auto& entry : installed_) {
        // An entry whose chosen field is absent never equals the value; the list is always
        // returned, empty when nothing matches.
        const auto& field = property == InputSourceProperty::inputSourceID ? entry.source.id : entry.source.bundleID;
        if (field == value) found.push_back(entry.source);
    }
    return found;
}

std::optional<std::vector<InputSource>> InMemoryInputSources::enabledKeyboardSources() {
    // Only this lookup honours the switch; installedSources still answers.
    if (!enabledListReadable_) return std::nullopt;
    std::vector<InputSource> enabled;
    for (const auto& entry : installed_)
        if (entry.enabled) enabled.push_back(entry.source);
    return enabled;
}

// Matches the whole source, id and bundle id both, so a source given with another bundle id finds
// nothing, and enable or disable then change nothing yet still return 0.
InMemoryInputSources::Installed* InMemoryInputSources::find(const InputSource& source) {
    for (auto& entry : installed_)
        if (entry.source == source) return &entry;
    return nullptr;
}

InputSourceStatus InMemoryInputSources::select(const InputSource& source) {
    calls_.push_back("select " + idText(source));
    // A failure set for the id wins: the call is logged, but the current source stays and no
    // observer is told.
    if (auto failure = selectFailures_.find(idText(source)); failure != selectFailures_.end()) return failure->second;
    // The source becomes current even when it is not installed.
    current_ = source;
    notifyObservers();
    return 0;
}

InputSourceStatus InMemoryInputSources::enable(const InputSource& source) {
    calls_.push_back("enable " + idText(source));
    if (auto failure = enableFailures_.find(idText(source)); failure != enableFailures_.end()) return failure->second;
    if (auto* entry = find(source)) entry->enabled = true;
    return 0;
}

InputSourceStatus InMemoryInputSources::disable(const InputSource& source) {
    calls_.push_back("disable " + idText(source));
    if (auto failure = disableFailures_.find(idText(source)); failure != disableFailures_.end())
        return failure->second;
    if (auto* entry = find(source)) entry->enabled = false;
    return 0;
}

InputSources::ObserverToken InMemoryInputSources::addSelectedSourceObserver(std::function<void()> observer) {
    auto token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void InMemoryInputSources::removeSelectedSourceObserver(ObserverToken token) { observers_.erase(token); }

void InMemoryInputSources::notifyObservers() {
    // Like the system's notification, delivery is later, on the main loop, and reaches
    // only observers still registered then.
    for (const auto& [token, observer] : observers_) {
        // The job captures the token rather than the function, so removing the observer before
        // delivery cancels its call; the function is copied before it runs, so it may remove
        // itself while running.
        dispatchMain([this, token = token] {
            if (auto found = observers_.find(token); found != observers_.end()) {
                auto observer = found->second;
                observer();
            }
        });
    }
}

}  // namespace platform
