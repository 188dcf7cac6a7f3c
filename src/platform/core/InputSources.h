#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One text input source as the system knows it: its input-source id and, for sources
// that come from a separately installed layout bundle, that bundle's identifier.
struct InputSource {
    std::optional<std::string> id;
    std::optional<std::string> bundleID;
    bool operator==(const InputSource&) const = default;
};

// The properties by which installed sources are looked up.
enum class InputSourceProperty { inputSourceID, bundleID };

// The status of an input-source operation: zero for success, otherwise the platform's
// own error code.
using InputSourceStatus = std::int32_t;

// The machine's keyboard input sources: what is installed, what is enabled, which one
// is selected, and the notification that the selection changed. Main thread only.
class InputSources {
public:
    using ObserverToken = std::uint64_t;

    virtual ~InputSources() = default;

    // The installed sources, enabled or not, whose property equals the value. Nothing
    // when the list cannot be made.
    virtual std::optional<std::vector<InputSource>> installedSources(InputSourceProperty property,
                                                                     const std::string& value) = 0;
    // The enabled keyboard sources. Nothing when they cannot be read.
    virtual std::optional<std::vector<InputSource>> enabledKeyboardSources() = 0;
    // The keyboard source in force, or nothing.
    virtual std::optional<InputSource> currentKeyboardSource() = 0;

    virtual InputSourceStatus select(const InputSource& source) = 0;
    virtual InputSourceStatus enable(const InputSource& source) = 0;
    virtual InputSourceStatus disable(const InputSource& source) = 0;

    // The user's own set-up, kept whole where selecting the saved source alone would not
    // bring it back (on XKB: the keymap and its active group). The keyboard bridge saves
    // it before it changes anything and has it put back at the end. By default nothing is
    // kept: selecting the saved source again is all there is to it.
    virtual void saveUsersSetup() {}
    // Puts the saved set-up back exactly and forgets it: the status, or nothing when no
    // set-up was saved (the caller then selects the saved source itself).
    virtual std::optional<InputSourceStatus> restoreUsersSetup() { return std::nullopt; }

    // The observer runs on the main loop after the selected keyboard source changed,
    // however the change was made, until it is removed.
    virtual ObserverToken addSelectedSourceObserver(std::function<void()> observer) = 0;
    virtual void removeSelectedSourceObserver(ObserverToken token) = 0;
};

// Input sources held in memory, driven by tests: sources are installed, enabled and
// selected by hand, operations can be made to fail, and a selection (by the system or
// "by the user") notifies the observers on the main loop like the real ones.
class InMemoryInputSources final : public InputSources {
public:
    // Installs a source (appended, so lookups find the first one installed).
    void install(InputSource source, bool enabled = false);
    void install(const std::string& id, bool enabled = false) { install(InputSource{id, std::nullopt}, enabled); }
    void uninstall(const std::string& id);
    // Makes the source current without a notification (the state before the test).
    void setCurrent(std::optional<InputSource> source) { current_ = std::move(source); }
    void setCurrent(const std::string& id);
    // A change made outside the application: the source becomes current and the
    // observers are told on the main loop.
    void userSelects(const std::string& id);
    void setEnabledListReadable(bool readable) { enabledListReadable_ = readable; }
    void failSelect(const std::string& id, InputSourceStatus status) { selectFailures_[id] = status; }
    void failEnable(const std::string& id, InputSourceStatus status) { enableFailures_[id] = status; }
    void failDisable(const std::string& id, InputSourceStatus status) { disableFailures_[id] = status; }

    bool isEnabled(const std::string& id) const;
    std::optional<std::string> currentID() const { return current_ ? current_->id : std::nullopt; }
    // Every select, enable and disable in call order: "select <id>", "enable <id>", "disable <id>".
    const std::vector<std::string>& calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }
    std::size_t observerCount() const { return observers_.size(); }

    std::optional<std::vector<InputSource>> installedSources(InputSourceProperty property,
                                                             const std::string& value) override;
    std::optional<std::vector<InputSource>> enabledKeyboardSources() override;
    std::optional<InputSource> currentKeyboardSource() override { return current_; }
    InputSourceStatus select(const InputSource& source) override;
    InputSourceStatus enable(const InputSource& source) override;
    InputSourceStatus disable(const InputSource& source) override;
    ObserverToken addSelectedSourceObserver(std::function<void()> observer) override;
    void removeSelectedSourceObserver(ObserverToken token) override;

private:
    struct Installed {
        InputSource source;
        bool enabled = false;
    };
    Installed* find(const InputSource& source);
    void notifyObservers();

    std::vector<Installed> installed_;
    std::optional<InputSource> current_;
    bool enabledListReadable_ = true;
    std::map<std::string, InputSourceStatus> selectFailures_;
    std::map<std::string, InputSourceStatus> enableFailures_;
    std::map<std::string, InputSourceStatus> disableFailures_;
    std::vector<std::string> calls_;
    std::map<ObserverToken, std::function<void()>> observers_;
    ObserverToken nextToken_ = 1;
};

}  // namespace platform
