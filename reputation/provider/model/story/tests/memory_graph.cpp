/*
 * Holds a story graph in maps filled by hand, so that code reading a snapshot can run over chosen
 * records. The image builders lay fields at fixed offsets in a zeroed buffer. PutEntity and
 * PutEvent store such images under an id, and PutEvent also files the event under its actor and
 * its target, which is what the two event lookups read. The id map and those two indexes must
 * change together under one lock. The graph class logs what its writes receive and answers with
 * codes set beforehand.
 */
#include "reputation/provider/model/story/tests/memory_graph.h"

#include <algorithm>

namespace NSystemGraph {
namespace {

template <typename T>
void put(std::vector<std::uint8_t>& image, std::size_t offset, T value) {
    // No bounds check: offset plus the size of T must lie within the image, as it does for the
    // full-size images built below. The copy works at unaligned offsets and writes host byte
    // order.
    std::memcpy(image.data() + offset, &value, sizeof value);
}

// Takes an event out of one index list by its id. An emptied list stays in the map and reads like
// an absent one.
void unindex(std::map<std::uint64_t, EventList>& index, std::uint64_t key, std::uint64_t id) {
    auto it = index.find(key);
    if (it == index.end()) return;
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [id](const auto& e) { return e->Id() == id; }), list.end());
}

}  // namespace

std::vector<std::uint8_t> entity_image(std::uint32_t type, std::uint64_t creation_event, std::uint64_t main_file) {
    std::vector<std::uint8_t> image(CEntity::kImageSize);
    put(image, 16, type);
    put(image, 40, creation_event);
    put(image, 48, main_file);
    return image;
}

// The parameter types set the width of each field, so they are part of the layout: widening the
// 16-bit value at 56 to 32 bits would run over the one at 58.
std::vector<std::uint8_t> event_image(std::uint64_t actor, std::uint64_t target, std::uint32_t type,
                                      std::uint16_t initial_actor, std::uint16_t final_actor,
                                      std::uint16_t final_target, std::uint64_t time) {
    std::vector<std::uint8_t> image(CEvent::kImageSize);
    put(image, 8, time);
    put(image, 16, actor);
    put(image, 24, target);
    put(image, 32, type);
    put(image, 56, initial_actor);
    put(image, 58, final_actor);
    put(image, 82, final_target);
    return image;
}

void InMemorySnapshot::PutEntity(std::uint64_t id, std::vector<std::uint8_t> image) {
    std::lock_guard lock(mutex_);
    entities_[id] = std::make_shared<CEntity>(id, std::make_shared<const std::vector<std::uint8_t>>(std::move(image)));
}

void InMemorySnapshot::PutEvent(std::uint64_t id, std::vector<std::uint8_t> image) {
    std::lock_guard lock(mutex_);
    auto event = std::make_shared<CEvent>(id, std::make_shared<const std::vector<std::uint8_t>>(std::move(image)));
    auto& slot = events_[id];
    // An event already under this id must leave its old lists before the slot is overwritten,
    // since the old image holds their keys. If event 104 moved from target 11 to 12 without this,
    // it would stay listed under 11 too.
    if (slot) {
        unindex(by_actor_, slot->Actor(), id);
        unindex(by_target_, slot->Target(), id);
    }
    slot = event;
    // A replaced event goes to the end of its lists, not back to its former place. An event
    // without an actor is indexed under key 0.
    by_actor_[event->Actor()].push_back(event);
    by_target_[event->Target()].push_back(event);
}

void InMemorySnapshot::PutProcessKey(const Rvn::QPID& key, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // The reserved part of the key is left out, so keys that differ only there name the same
    // process.
    processes_[{key.pid, key.value}] = id;
}

void InMemorySnapshot::PutPath(const std::u16string& path, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    paths_[path] = id;
}

std::shared_ptr<CEvent> InMemorySnapshot::GetEvent(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = events_.find(id);
    return it == events_.end() ? nullptr : it->second;
}

std::shared_ptr<CEntity> InMemorySnapshot::GetEntity(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = entities_.find(id);
    return it == entities_.end() ? nullptr : it->second;
}

CNode InMemorySnapshot::LookupProcess(const Rvn::QPID& key) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find({key.pid, key.value});
    return {it == processes_.end() ? kInvalidNodeId : it->second};
}

CNode InMemorySnapshot::LookupPath(const std::u16string& path) {
    std::lock_guard lock(mutex_);
    // The match is exact, letter case included.
    auto it = paths_.find(path);
    return {it == paths_.end() ? kInvalidNodeId : it->second};
}

EventList InMemorySnapshot::EventsByActor(std::uint64_t entity) {
    std::lock_guard lock(mutex_);
    auto it = by_actor_.find(entity);
    return it == by_actor_.end() ? EventList{} : it->second;
}

EventList InMemorySnapshot::EventsByTarget(std::uint64_t entity, const EventPredicate& predicate) {
    std::lock_guard lock(mutex_);
    auto it = by_target_.find(entity);
    if (it == by_target_.end()) return {};
    if (!predicate) return it->second;
    EventList out;
    // The predicate runs with the lock held and must not call back into this snapshot, as the
    // mutex is not recursive.
    for (const auto& e : it->second)
        if (predicate(*e)) out.push_back(e);
    return out;
}

std::uint32_t InMemorySystemGraph::AddBufferEvent(std::shared_ptr<NEventCollector::EventAmsiBuffer> record) {
    std::lock_guard lock(mutex_);
    // Kept whatever the answer is, so a test that sets a failure code still sees the record. The
    // two writes below do the same.
    buffers_.push_back(std::move(record));
    return buffer_answer;
}

std::uint32_t InMemorySystemGraph::AddProcessEvent(std::shared_ptr<NEventCollector::EventProcess> record) {
    std::lock_guard lock(mutex_);
    processes_.push_back(std::move(record));
    return process_answer;
}

std::uint32_t InMemorySystemGraph::AddFileEvent(std::shared_ptr<NEventCollector::EventFile> record) {
    std::lock_guard lock(mutex_);
    files_.push_back(std::move(record));
    return file_answer;
}

TelemetryRecord InMemorySystemGraph::GetTelemetryRecord(std::uint64_t entity) {
    std::lock_guard lock(mutex_);
    auto it = telemetry_.find(entity);
    return it == telemetry_.end() ? TelemetryRecord{} : it->second;
}

void InMemorySystemGraph::MarkTelemetry(std::uint64_t entity, std::uint8_t value) {
    std::lock_guard lock(mutex_);
    // Only logs the call: a mark does not show in GetTelemetryRecord, which reads what
    // SetTelemetryRecord stored.
    marks_.emplace_back(entity, value);
}

void InMemorySystemGraph::SetTelemetryRecord(std::uint64_t entity, const TelemetryRecord& record) {
    std::lock_guard lock(mutex_);
    telemetry_[entity] = record;
}

// The list is a copy made under the lock, but its records are shared with the graph.
std::vector<std::shared_ptr<NEventCollector::EventAmsiBuffer>> InMemorySystemGraph::buffers() {
    std::lock_guard lock(mutex_);
    return buffers_;
}
std::vector<std::shared_ptr<NEventCollector::EventProcess>> InMemorySystemGraph::processes() {
    std::lock_guard lock(mutex_);
    return processes_;
}
std::vector<std::shared_ptr<NEventCollector::EventFile>> InMemorySystemGraph::files() {
    std::lock_guard lock(mutex_);
    return files_;
}
std::vector<std::pair<std::uint64_t, std::uint8_t>> InMemorySystemGraph::marks() {
    std::lock_guard lock(mutex_);
    return marks_;
}

std::uint32_t InMemorySystemGraph::RemoveLive(std::uint32_t kind, std::u16string_view path) {
    // A refused kind leaves no trace in removed_live_.
    if (kind != 1) return 0xC0300021;
    std::lock_guard lock(mutex_);
    removed_live_.emplace_back(path);
    return 0;
}

std::vector<std::u16string> InMemorySystemGraph::removed_live() {
    std::lock_guard lock(mutex_);
    return removed_live_;
}

}  // namespace NSystemGraph
