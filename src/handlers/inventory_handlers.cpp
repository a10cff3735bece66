// register_encrypted, unregister_encrypted, mark_decrypted, list_encrypted and
// cleanup_encrypted: one inventory operation each (the dispatcher has checked
// for an active session).
#include <utility>

#include "handlers/handlers.hpp"
#include "inventory/inventory.hpp"
#include "util/async_rwlock.hpp"

namespace qavix::handlers {

namespace {

// Each inventory operation loads, changes and saves the whole file; this lock
// keeps two requests from overwriting each other's changes. Taken after the
// session lock has been released, never together with it.
AsyncRwLock& inventory_lock() {
    static AsyncRwLock lock;
    return lock;
}

json::Value listed_entry(const inventory::ListedEntry& l) {
    const auto& e = l.entry;
    // Members in alphabetical order of their names.
    json::Value obj = json::Value::object();
    obj.set("archive_size", e.archive_size);
    obj.set("created_at", e.created_at);
    obj.set("exists", l.exists);
    obj.set("file_count", static_cast<std::uint64_t>(e.file_count));
    obj.set("folder_name", e.folder_name);
    obj.set("id", e.id);
    obj.set("last_decrypted_at", e.last_decrypted_at ? json::Value(*e.last_decrypted_at) : json::Value());
    obj.set("path", e.path);
    return obj;
}

}  // namespace

awaitable<Response> serve::register_encrypted(protocol::RegisterEncryptedParams p) {
    auto guard = co_await inventory_lock().write();
    auto entry = inventory::register_encrypted(p.path, p.folder_name, p.file_count, p.archive_size);
    guard.release();
    if (!entry) co_return Response::fail("register_encrypted: " + entry.error());
    co_return Response::ok(protocol::data::registered(entry->id, entry->path));
}

awaitable<Response> serve::unregister_encrypted(protocol::IdParams p) {
    auto guard = co_await inventory_lock().write();
    auto removed = inventory::unregister_encrypted(p.id);
    guard.release();
    if (!removed) co_return Response::fail("unregister_encrypted: " + removed.error());
    co_return Response::ok(protocol::data::unregistered(*removed, p.id));
}

awaitable<Response> serve::mark_decrypted(protocol::PathParams p) {
    auto guard = co_await inventory_lock().write();
    auto status = inventory::mark_decrypted(p.path);
    guard.release();
    if (!status) co_return Response::fail("mark_decrypted: " + status.error());
    co_return Response::ok(protocol::data::path(p.path));
}

awaitable<Response> serve::list_encrypted() {
    auto guard = co_await inventory_lock().read();
    auto listed = inventory::list_encrypted();
    guard.release();
    json::Array entries;
    entries.reserve(listed.size());
    for (const auto& l : listed) entries.push_back(listed_entry(l));
    co_return Response::ok(protocol::data::entries(std::move(entries)));
}

awaitable<Response> serve::cleanup_encrypted(protocol::CleanupParams p) {
    auto guard = co_await inventory_lock().write();
    auto report = inventory::cleanup_encrypted(p.remove_missing);
    guard.release();
    if (!report) co_return Response::fail("cleanup_encrypted: " + report.error());
    co_return Response::ok(protocol::data::cleanup(report->present_count, report->missing_count,
                                                   report->removed_count, report->missing_paths));
}

}  // namespace qavix::handlers
