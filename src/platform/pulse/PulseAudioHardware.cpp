#include "platform/pulse/PulseAudioHardware.h"

#include "platform/core/EventLoop.h"
#include "platform/glib/GLibPostedWork.h"

#include <glib.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/glib-mainloop.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/volume.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

namespace {

using Key = std::pair<AudioObjectID, AudioPropertyAddress>;
using Changes = std::vector<Key>;

constexpr AudioPropertyAddress defaultOutputAddress{audio::defaultOutputDevice};
constexpr AudioPropertyAddress devicesAddress{audio::devices};
constexpr AudioPropertyAddress deviceForUIDAddress{audio::deviceForUID};

constexpr AudioPropertyAddress output(std::uint32_t selector, std::uint32_t element = audio::elementMain) {
    return {selector, audio::scopeOutput, element};
}

// What the server last said about one sink.
struct Sink {
    AudioObjectID id = 0;
    std::string name;
    std::string description;
    std::uint32_t transport = audio::transportVirtual;
    pa_cvolume volume{};
    bool mute = false;
    // Volume and mute writes not yet answered. The server answers in order, so sink info
    // that arrives before a write's answer was read before the write: its volume and mute
    // are older than the mirror's and must not undo it.
    unsigned writesInFlight = 0;
};

// The listener addresses of what differs between two states of a sink.
void addSinkChanges(const Sink& before, const Sink& after, Changes& changes) {
    const AudioObjectID id = after.id;
    if (pa_cvolume_max(&before.volume) != pa_cvolume_max(&after.volume)) {
        changes.push_back({id, output(audio::volumeScalar, 0)});
    }
    for (unsigned channel = 0; channel < 2; ++channel) {
        const bool had = channel < before.volume.channels;
        const bool has = channel < after.volume.channels;
        if (had != has || (has && before.volume.values[channel] != after.volume.values[channel])) {
            changes.push_back({id, output(audio::volumeScalar, channel + 1)});
        }
    }
    if (before.mute != after.mute) changes.push_back({id, output(audio::mute)});
    if (before.description != after.description) changes.push_back({id, {audio::name}});
    if (before.transport != after.transport) changes.push_back({id, {audio::transportType}});
    if (before.name != after.name) changes.push_back({id, {audio::deviceUID}});
}

float fraction(pa_volume_t volume) { return static_cast<float>(volume) / static_cast<float>(PA_VOLUME_NORM); }

std::optional<pa_volume_t> toPulseVolume(float scalar) {
    if (!std::isfinite(scalar)) return std::nullopt;
    // PulseAudio has no volume below silence and none above its maximum.
    const double volume = std::clamp(static_cast<double>(scalar) * PA_VOLUME_NORM, 0.0, double{PA_VOLUME_MAX});
    return static_cast<pa_volume_t>(std::lround(volume));
}

std::optional<std::string> property(const pa_proplist* properties, const char* key) {
    const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
    return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

std::uint32_t pulseTransportType(const std::optional<std::string>& bus, const std::optional<std::string>& formFactor) {
    const auto& decisive = bus ? bus : formFactor;
    if (!decisive) return audio::transportVirtual;
    static const std::map<std::string, std::uint32_t> transports{
        {"pci", audio::transportBuiltIn},         {"platform", audio::transportBuiltIn},
        {"internal", audio::transportBuiltIn},    {"usb", audio::transportUSB},
        {"firewire", audio::transportFireWire},   {"thunderbolt", audio::transportThunderbolt},
        {"bluetooth", audio::transportBluetooth},
    };
    auto found = transports.find(*decisive);
    return found == transports.end() ? audio::transportUnknown : found->second;
}

struct PulseAudioHardware::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(Options options) : options(std::move(options)) {}

    Options options;

    // The connection's thread and what only it touches.
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    pa_glib_mainloop* mainloop = nullptr;
    pa_context* pulse = nullptr;

    // The mirror of the server, read from any thread.
    mutable std::mutex mutex;
    std::condition_variable settledChanged;
    std::chrono::steady_clock::time_point startDeadline;
    bool settled = false;
    // Whether this connection's first listing is complete: only then are the tables the
    // server's whole state, shown to readers and judged by listeners.
    bool connected = false;
    bool serverInfoLoaded = false;
    bool sinkListLoaded = false;
    std::string defaultSinkName;
    std::map<std::uint32_t, Sink> sinks;  // by sink index: the server's order
    AudioObjectID nextId = 2;             // 0 is no device, 1 the system object
    AudioObjectID reportedDefault = 0;

    // Listeners, main thread only.
    std::map<Key, std::vector<AudioPropertyListener>> listeners;

    // --- connection thread ---------------------------------------------------------

    void start() {
        startDeadline = std::chrono::steady_clock::now() + options.startWait;
        context = g_main_context_new();
        loop = g_main_loop_new(context, FALSE);
        thread = std::thread([this] { run(); });
    }

    void stop() {
        postToContext(context, [loop = loop] { g_main_loop_quit(loop); });
        thread.join();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    void run() {
        g_main_context_push_thread_default(context);
        mainloop = pa_glib_mainloop_new(context);
        connect();
        g_main_loop_run(loop);
        release();
        pa_glib_mainloop_free(mainloop);
        mainloop = nullptr;
        g_main_context_pop_thread_default(context);
    }

    void connect() {
        {
            // Each connection meets the server as new: nothing is shown until it has
            // listed everything again.
            std::lock_guard lock(mutex);
            serverInfoLoaded = false;
            sinkListLoaded = false;
        }
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Ombrix Candidate");
        pulse = pa_context_new_with_proplist(pa_glib_mainloop_get_api(mainloop), "Ombrix Candidate", properties);
        pa_proplist_free(properties);
        pa_context_set_state_callback(pulse, &Impl::onState, this);
        pa_context_set_subscribe_callback(pulse, &Impl::onSubscription, this);
        // Never start a server: without one the connection fails at once.
        if (pa_context_connect(pulse, options.server ? options.server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0) {
            lost();
        }
    }

    void release() {
        if (pulse == nullptr) return;
        pa_context_set_state_callback(pulse, nullptr, nullptr);
        pa_context_set_subscribe_callback(pulse, nullptr, nullptr);
        pa_context_disconnect(pulse);
        pa_context_unref(pulse);
        pulse = nullptr;
    }

    // A server that is not there now may come (or come back) later: try again from time
    // to time, never starting one.
    bool retryPending = false;
    void retryLater() {
        if (retryPending) return;
        retryPending = true;
        GSource* source = g_timeout_source_new(static_cast<guint>(options.retryInterval.count()));
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                self->retryPending = false;
                self->release();
                self->connect();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(source, context);
        g_source_unref(source);
    }

    static void onState(pa_context* pulse, void* data) {
        auto* self = static_cast<Impl*>(data);
        switch (pa_context_get_state(pulse)) {
        case PA_CONTEXT_READY:
            pa_operation_unref(pa_context_subscribe(
                pulse, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
                nullptr, nullptr));
            pa_operation_unref(pa_context_get_server_info(pulse, &Impl::onServerInfo, self));
            pa_operation_unref(pa_context_get_sink_info_list(pulse, &Impl::onSinkList, self));
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->lost();
            break;
        default:
            break;
        }
    }

    // The server went away or was never there: no devices, no default.
    void lost() {
        Changes changes;
        {
            std::lock_guard lock(mutex);
            // Sinks of a listing that never completed were never shown.
            if (connected && !sinks.empty()) changes.push_back({kAudioObjectSystemObject, devicesAddress});
            connected = false;
            sinks.clear();
            defaultSinkName.clear();
            checkDefault(changes);
            if (isLoadingQuietly()) changes.clear();
            settle(changes);
        }
        post(std::move(changes));
        retryLater();
    }

    static void onSubscription(pa_context* pulse, pa_subscription_event_type_t event, std::uint32_t index, void* data) {
        auto* self = static_cast<Impl*>(data);
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            pa_operation_unref(pa_context_get_server_info(pulse, &Impl::onServerInfo, self));
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
                self->removeSink(index);
            } else {
                pa_operation_unref(pa_context_get_sink_info_by_index(pulse, index, &Impl::onSinkInfo, self));
            }
        }
    }

    static void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
        auto* self = static_cast<Impl*>(data);
        Changes changes;
        {
            std::lock_guard lock(self->mutex);
            self->defaultSinkName = info && info->default_sink_name ? info->default_sink_name : "";
            self->serverInfoLoaded = true;
            if (self->connected) {
                self->checkDefault(changes);
            } else {
                self->completeListing(changes);
            }
        }
        self->post(std::move(changes));
    }

    static void onSinkList(pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (eol == 0) return self->updateSink(*info);
        Changes changes;
        {
            std::lock_guard lock(self->mutex);
            self->sinkListLoaded = true;
            self->completeListing(changes);
        }
        self->post(std::move(changes));
    }

    static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
        if (eol == 0) static_cast<Impl*>(data)->updateSink(*info);
    }

    void updateSink(const pa_sink_info& info) {
        Changes changes;
        {
            std::lock_guard lock(mutex);
            auto [entry, added] = sinks.try_emplace(info.index);
            Sink& sink = entry->second;
            const Sink before = sink;
            if (added) sink.id = nextId++;
            sink.name = info.name ? info.name : "";
            sink.description = info.description ? info.description : "";
            sink.transport = pulseTransportType(property(info.proplist, "device.bus"),
                                                property(info.proplist, "device.form_factor"));
            if (added || sink.writesInFlight == 0) {
                sink.volume = info.volume;
                sink.mute = info.mute != 0;
            }
            // While the listing is still coming, the picture is incomplete: no one hears of it.
            if (!connected) return;
            if (added) {
                changes.push_back({kAudioObjectSystemObject, devicesAddress});
            } else {
                addSinkChanges(before, sink, changes);
            }
            checkDefault(changes);
        }
        post(std::move(changes));
    }

    void removeSink(std::uint32_t index) {
        Changes changes;
        {
            std::lock_guard lock(mutex);
            if (sinks.erase(index) == 0 || !connected) return;
            changes.push_back({kAudioObjectSystemObject, devicesAddress});
            checkDefault(changes);
        }
        post(std::move(changes));
    }

    // With the mutex held: once the server's info and its sink list are both in, the
    // tables are the server's whole state and are shown at once, as one change of the
    // device list and the default; so a listener judging the default (is it allowed?)
    // sees every sink the server has, never the first few of a listing.
    void completeListing(Changes& changes) {
        if (connected || !serverInfoLoaded || !sinkListLoaded) return;
        connected = true;
        if (!sinks.empty()) addChange(changes, {kAudioObjectSystemObject, devicesAddress});
        checkDefault(changes);
        if (isLoadingQuietly()) changes.clear();
        settle(changes);
    }

    static void addChange(Changes& changes, const Key& key) {
        if (std::ranges::find(changes, key) == changes.end()) changes.push_back(key);
    }

    // With the mutex held: the default output changes when the default sink's name now
    // names another sink, or names one that arrived or left.
    void checkDefault(Changes& changes) {
        const AudioObjectID current = defaultDevice();
        if (current == reportedDefault) return;
        reportedDefault = current;
        changes.push_back({kAudioObjectSystemObject, defaultOutputAddress});
    }

    // With the mutex held. A first state that comes after the start wait is news to
    // whoever read the empty state meanwhile.
    void settle(Changes& changes) {
        if (settled) return;
        settled = true;
        settledChanged.notify_all();
        if (std::chrono::steady_clock::now() >= startDeadline) {
            addChange(changes, {kAudioObjectSystemObject, devicesAddress});
            addChange(changes, {kAudioObjectSystemObject, defaultOutputAddress});
        }
    }

    // With the mutex held: the first state is no change to anyone while reads still
    // wait for it.
    bool isLoadingQuietly() const { return !settled && std::chrono::steady_clock::now() < startDeadline; }

    // Listeners hear of changes on the main thread.
    void post(Changes changes) {
        if (changes.empty()) return;
        dispatchMain([weak = weak_from_this(), changes = std::move(changes)] {
            if (auto self = weak.lock()) self->deliver(changes);
        });
    }

    // Runs work on the connection's thread, where libpulse may be called.
    void onConnectionThread(std::function<void()> work) { postToContext(context, std::move(work)); }

    // A volume or mute write takes effect in the mirror at once, as on hardware whose
    // writes are synchronous: its listeners are queued on the main thread before the
    // writer's next work item, and the server's echo of the same value is no change.
    // Called with the mutex held through lock, which it releases.
    void applyWrite(std::unique_lock<std::mutex>& lock, Sink& sink, const std::function<void(Sink&)>& change) {
        const Sink before = sink;
        change(sink);
        ++sink.writesInFlight;
        Changes changes;
        addSinkChanges(before, sink, changes);
        lock.unlock();
        post(std::move(changes));
    }

    // The sink a write went to, for the write's answer.
    struct WriteTicket {
        Impl* impl;
        std::uint32_t index;
    };
    // Without an operation the answer never comes, nor does its ticket go.
    static void track(pa_operation* operation, WriteTicket* ticket) {
        if (operation == nullptr) {
            ticket->impl->writeAnswered(ticket->index);
            delete ticket;
            return;
        }
        pa_operation_unref(operation);
    }

    void writeAnswered(std::uint32_t index) {
        std::lock_guard lock(mutex);
        auto found = sinks.find(index);
        if (found != sinks.end() && found->second.writesInFlight > 0) --found->second.writesInFlight;
    }

    // A refused write leaves the mirror ahead of the server: read the sink again.
    static void onWritten(pa_context* pulse, int success, void* data) {
        std::unique_ptr<WriteTicket> ticket(static_cast<WriteTicket*>(data));
        ticket->impl->writeAnswered(ticket->index);
        if (success) return;
        pa_operation_unref(pa_context_get_sink_info_by_index(pulse, ticket->index, &Impl::onSinkInfo, ticket->impl));
    }

    // --- mirror, any thread ----------------------------------------------------------

    // With the mutex held.
    AudioObjectID defaultDevice() const {
        for (const auto& [index, sink] : sinks) {
            if (sink.name == defaultSinkName) return sink.id;
        }
        return kAudioObjectUnknown;
    }

    const Sink* sinkWithId(AudioObjectID id) const {
        for (const auto& [index, sink] : sinks) {
            if (sink.id == id) return &sink;
        }
        return nullptr;
    }

    // Waits, the first time only, for the first state or the failure.
    std::unique_lock<std::mutex> settledLock() {
        std::unique_lock lock(mutex);
        if (!settled) settledChanged.wait_until(lock, startDeadline, [this] { return settled; });
        return lock;
    }

    // With the mutex held: the property's value, or the status of a read that fails.
    std::variant<AudioPropertyData, AudioStatus> valueOf(AudioObjectID object, const AudioPropertyAddress& address) const {
        if (!connected) return audio::notRunningError;
        if (object == kAudioObjectSystemObject) {
            if (address == defaultOutputAddress) return AudioPropertyData{defaultDevice()};
            if (address == devicesAddress) {
                std::vector<AudioObjectID> ids;
                for (const auto& [index, sink] : sinks) ids.push_back(sink.id);
                return AudioPropertyData{std::move(ids)};
            }
            if (address == deviceForUIDAddress) return AudioPropertyData{AudioValueTranslation{}};
            return audio::unknownPropertyError;
        }
        const Sink* sink = sinkWithId(object);
        if (sink == nullptr) return audio::badObjectError;
        if (address == output(audio::streams)) return AudioPropertyData{std::vector<AudioObjectID>{sink->id}};
        if (address == AudioPropertyAddress{audio::transportType}) return AudioPropertyData{sink->transport};
        if (address == AudioPropertyAddress{audio::deviceUID}) return AudioPropertyData{sink->name};
        if (address == AudioPropertyAddress{audio::name}) return AudioPropertyData{sink->description};
        if (address == output(audio::mute)) return AudioPropertyData{std::uint32_t{sink->mute ? 1u : 0u}};
        if (address.selector == audio::volumeScalar && address.scope == audio::scopeOutput) {
            if (address.element == 0) return AudioPropertyData{fraction(pa_cvolume_max(&sink->volume))};
            if (address.element <= 2 && address.element <= sink->volume.channels) {
                return AudioPropertyData{fraction(sink->volume.values[address.element - 1])};
            }
        }
        return audio::unknownPropertyError;
    }

    // --- listeners, main thread --------------------------------------------------------

    void deliver(const Changes& changes) {
        for (const auto& key : changes) {
            auto found = listeners.find(key);
            if (found == listeners.end()) continue;
            const auto called = found->second;
            for (const auto& listener : called) {
                // One removed by an earlier listener of this round is not called.
                auto current = listeners.find(key);
                if (current == listeners.end() || std::ranges::find(current->second, listener) == current->second.end()) {
                    continue;
                }
                const AudioPropertyAddress address = key.second;
                (*listener)(std::span<const AudioPropertyAddress>(&address, 1));
            }
        }
    }
};

PulseAudioHardware::PulseAudioHardware() : PulseAudioHardware(Options{}) {}

PulseAudioHardware::PulseAudioHardware(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
    impl_->start();
}

PulseAudioHardware::~PulseAudioHardware() { impl_->stop(); }

bool PulseAudioHardware::isSettled() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->settled;
}

bool PulseAudioHardware::isConnected() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connected;
}

bool PulseAudioHardware::hasProperty(AudioObjectID object, const AudioPropertyAddress& address) {
    auto lock = impl_->settledLock();
    return std::holds_alternative<AudioPropertyData>(impl_->valueOf(object, address));
}

AudioStatus PulseAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                                    std::uint32_t& size) {
    auto lock = impl_->settledLock();
    auto value = impl_->valueOf(object, address);
    if (auto* status = std::get_if<AudioStatus>(&value)) return *status;
    size = audioPropertyDataSize(std::get<AudioPropertyData>(value));
    return audio::noError;
}

AudioStatus PulseAudioHardware::getPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                                AudioPropertyData& data) {
    auto lock = impl_->settledLock();
    auto value = impl_->valueOf(object, address);
    if (auto* status = std::get_if<AudioStatus>(&value)) return *status;
    auto& found = std::get<AudioPropertyData>(value);
    if (found.index() != data.index()) return audio::badPropertySizeError;
    if (auto* translation = std::get_if<AudioValueTranslation>(&data)) {
        translation->output = kAudioObjectUnknown;
        for (const auto& [index, sink] : impl_->sinks) {
            if (sink.name == translation->input) translation->output = sink.id;
        }
        return audio::noError;
    }
    if (auto* ids = std::get_if<std::vector<AudioObjectID>>(&data)) {
        auto& all = std::get<std::vector<AudioObjectID>>(found);
        all.resize(std::min(all.size(), ids->size()));
        *ids = std::move(all);
        return audio::noError;
    }
    data = std::move(found);
    return audio::noError;
}

AudioStatus PulseAudioHardware::setPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                                const AudioPropertyData& data) {
    std::unique_lock lock = impl_->settledLock();
    if (!impl_->connected) return audio::notRunningError;

    if (object == kAudioObjectSystemObject) {
        if (address != defaultOutputAddress) return audio::illegalOperationError;
        const auto* id = std::get_if<AudioObjectID>(&data);
        if (id == nullptr) return audio::badPropertySizeError;
        const Sink* sink = impl_->sinkWithId(*id);
        if (sink == nullptr) return audio::badObjectError;
        const std::string name = sink->name;
        lock.unlock();
        // The server's answer is awaited, briefly, so that a refusal is reported.
        auto answer = std::make_shared<std::promise<AudioStatus>>();
        auto answered = answer->get_future();
        impl_->onConnectionThread([impl = impl_.get(), name, answer] {
            pa_context* pulse = impl->pulse;
            if (pulse == nullptr || pa_context_get_state(pulse) != PA_CONTEXT_READY) {
                answer->set_value(audio::notRunningError);
                return;
            }
            auto* pending = new std::shared_ptr<std::promise<AudioStatus>>(answer);
            pa_operation* operation = pa_context_set_default_sink(
                pulse, name.c_str(),
                [](pa_context* pulse, int success, void* data) {
                    std::unique_ptr<std::shared_ptr<std::promise<AudioStatus>>> pending(
                        static_cast<std::shared_ptr<std::promise<AudioStatus>>*>(data));
                    (*pending)->set_value(success ? audio::noError : -pa_context_errno(pulse));
                },
                pending);
            if (operation == nullptr) {
                delete pending;
                answer->set_value(-pa_context_errno(pulse));
                return;
            }
            pa_operation_unref(operation);
        });
        if (answered.wait_for(impl_->options.requestWait) != std::future_status::ready) return audio::unspecifiedError;
        return answered.get();
    }

    auto entry = std::ranges::find_if(impl_->sinks, [object](const auto& entry) { return entry.second.id == object; });
    if (entry == impl_->sinks.end()) return audio::badObjectError;
    const std::uint32_t index = entry->first;
    Sink& sink = entry->second;

    if (address == output(audio::mute)) {
        const auto* mute = std::get_if<std::uint32_t>(&data);
        if (mute == nullptr) return audio::badPropertySizeError;
        const bool muted = *mute != 0;
        impl_->applyWrite(lock, sink, [muted](Sink& written) { written.mute = muted; });
        impl_->onConnectionThread([impl = impl_.get(), index, muted] {
            if (impl->pulse && pa_context_get_state(impl->pulse) == PA_CONTEXT_READY) {
                auto* ticket = new Impl::WriteTicket{impl, index};
                Impl::track(pa_context_set_sink_mute_by_index(impl->pulse, index, muted, &Impl::onWritten, ticket), ticket);
            } else {
                impl->writeAnswered(index);
            }
        });
        return audio::noError;
    }

    if (address.selector == audio::volumeScalar && address.scope == audio::scopeOutput) {
        const auto* scalar = std::get_if<float>(&data);
        if (scalar == nullptr) return audio::badPropertySizeError;
        auto volume = toPulseVolume(*scalar);
        if (!volume) return audio::illegalOperationError;
        pa_cvolume wanted = sink.volume;
        if (address.element == 0) {
            pa_cvolume_set(&wanted, wanted.channels, *volume);
        } else if (address.element <= 2 && address.element <= wanted.channels) {
            wanted.values[address.element - 1] = *volume;
        } else {
            return audio::unknownPropertyError;
        }
        impl_->applyWrite(lock, sink, [&wanted](Sink& written) { written.volume = wanted; });
        impl_->onConnectionThread([impl = impl_.get(), index, wanted] {
            if (impl->pulse && pa_context_get_state(impl->pulse) == PA_CONTEXT_READY) {
                auto* ticket = new Impl::WriteTicket{impl, index};
                Impl::track(pa_context_set_sink_volume_by_index(impl->pulse, index, &wanted, &Impl::onWritten, ticket), ticket);
            } else {
                impl->writeAnswered(index);
            }
        });
        return audio::noError;
    }
    return audio::illegalOperationError;
}

AudioStatus PulseAudioHardware::addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                                    AudioPropertyListener listener) {
    impl_->listeners[{object, address}].push_back(std::move(listener));
    return audio::noError;
}

AudioStatus PulseAudioHardware::removePropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                                       const AudioPropertyListener& listener) {
    auto found = impl_->listeners.find({object, address});
    if (found == impl_->listeners.end()) return audio::unknownPropertyError;
    auto position = std::ranges::find(found->second, listener);
    if (position == found->second.end()) return audio::unknownPropertyError;
    found->second.erase(position);
    if (found->second.empty()) impl_->listeners.erase(found);
    return audio::noError;
}

}  // namespace platform
