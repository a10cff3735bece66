// Reading the audit log back: audit_query, audit_verify and audit_head.
#include <chrono>
#include <deque>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audit/audit.hpp"
#include "audit/log_files.hpp"
#include "handlers/handlers.hpp"
#include "util/shutdown.hpp"

namespace qavix::handlers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLocalOnly = " is served on the local endpoint only";
// A follower looks at its queue at least this often, even when no wake came.
constexpr auto kFollowPoll = std::chrono::seconds(1);

// Builds the refusal for a call without an emitter, for example "audit_query is served on the
// local endpoint only".
Response local_only(std::string_view method) { return Response::fail(std::string(method) + std::string(kLocalOnly)); }

// What a reader is shown, newest last; with a limit only the newest records
// (and the notes among them) are kept.
class Shown {
public:
    explicit Shown(std::optional<std::uint64_t> limit) : limit_(limit) {}
    void add(audit::Item item) {
        records_ += item.note ? 0 : 1;
        items_.push_back(std::move(item));
        // Notes don't count towards the limit, and they leave only when a record behind them has
        // to go. With a limit of 2 and note, r1, r2, r3 queued, the count is 3: the note is popped
        // first and changes nothing, then r1 brings it to 2 and the loop stops.
        while (limit_ && records_ > *limit_) {
            records_ -= items_.front().note ? 0 : 1;
            items_.pop_front();
        }
    }
    // Leaves the queue empty but keeps records_ as it is. That does no harm without a limit, where
    // the count is never compared; with a limit the queue is taken once, after the last file.
    std::deque<audit::Item> take() { return std::exchange(items_, {}); }
    bool limited() const { return limit_.has_value(); }

private:
    std::optional<std::uint64_t> limit_;
    std::deque<audit::Item> items_;
    std::uint64_t records_ = 0;
};

// Counts a record before it is emitted, so a record whose write fails is still in the total that
// audit_done reports. Notes are not counted.
awaitable<Status> send(const Emit& emit, const audit::Item& item, std::uint64_t& sent) {
    Response line = Response::ok(item.note ? protocol::data::audit_note(item.text)
                                           : protocol::data::audit_record(item.text));
    if (!item.note) ++sent;
    co_return co_await emit(line);
}

awaitable<Status> send_all(const Emit& emit, std::deque<audit::Item> items, std::uint64_t& sent) {
    for (const auto& item : items) {
        if (Status st = co_await send(emit, item, sent); !st) co_return st;
    }
    co_return Status();
}

std::string behind_note(std::uint64_t dropped) {
    return std::to_string(dropped) +
           " records were written but are not shown here: this reader fell behind (they are in the log)";
}

// Sends what the log gets from now on, until the client goes or the daemon stops.
awaitable<Response> follow_on(audit::Follower& follower, asio::steady_timer& bell, const audit::Query& q,
                              const Emit& emit, std::uint64_t& sent) {
    for (;;) {
        auto batch = follower.take();
        if (batch.dropped > 0) {
            // The gap is announced ahead of the lines that came with it.
            const audit::Item note{true, behind_note(batch.dropped)};
            if (Status st = co_await send(emit, note, sent); !st) break;
        }
        for (auto& line : batch.lines) {
            // An empty result means the line could not be read and becomes a note in its place; a
            // false one means the query filters it out, and it is skipped silently.
            const auto m = audit::matches(q, line);
            if (m && !*m) continue;
            audit::Item item{true, "a record just written is not readable; skipped"};
            if (m) item = audit::Item{false, std::move(line)};
            if (Status st = co_await send(emit, item, sent); !st) co_return Response::ok(protocol::data::audit_done(sent));
        }
        // Checked after the batch has gone out, so lines already taken are still delivered when
        // the daemon stops.
        if (shutdown_begun()) break;
        bell.expires_after(kFollowPoll);
        // A wake cancels the wait; as_tuple returns that as a value instead of throwing, and
        // expiry and wake alike lead to another look at the queue. A wake that comes while nothing
        // is waiting cancels nothing, so its lines may wait for the poll, up to a second.
        [[maybe_unused]] auto waited = co_await bell.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return Response::ok(protocol::data::audit_done(sent));
}

}  // namespace

awaitable<Response> serve::audit_query(protocol::AuditQueryParams p, const Emit& emit) {
    if (!emit) co_return local_only("audit_query");
    if (p.result && *p.result != "success" && *p.result != "failure" && *p.result != "pending")
        co_return Response::fail("result must be success, failure or pending");
    audit::Query q;
    q.since_ms = p.since;
    q.until_ms = p.until;
    q.types = p.types.value_or(std::vector<std::string>{});
    q.secrets = p.secrets.value_or(std::vector<std::string>{});
    q.result = p.result;

    // A follower starts listening before the files are read, and the files
    // are read up to where the log stood then: no record falls between.
    std::optional<audit::LogPosition> at = audit::log_position();
    std::unique_ptr<audit::Follower> follower;
    // Shared with the wake callback and the handlers it posts, so a post that is still queued when
    // this coroutine ends finds a live timer.
    std::shared_ptr<asio::steady_timer> bell;
    if (p.follow) {
        auto executor = co_await asio::this_coro::executor;
        bell = std::make_shared<asio::steady_timer>(executor);
        // Runs under the logger's lock: it only posts.
        auto wake = [bell, executor] { asio::post(executor, [bell] { bell->cancel(); }); };
        follower = audit::follow(wake, at);
        if (!follower || !at) co_return Response::fail("The audit log is not open, so there is nothing to follow");
    }

    Shown shown(p.limit);
    std::uint64_t sent = 0;
    for (const auto& file : audit::files_for(audit::log_dir(), q)) {
        audit::read_records(file, at, q, [&](audit::Item item) { shown.add(std::move(item)); });
        // With a limit nothing can be sent yet, since records in a later file may still push these
        // out.
        if (shown.limited()) continue;
        // Without a limit each file goes out before the next is read.
        if (Status st = co_await send_all(emit, shown.take(), sent); !st)
            co_return Response::ok(protocol::data::audit_done(sent));
    }
    if (Status st = co_await send_all(emit, shown.take(), sent); !st)
        co_return Response::ok(protocol::data::audit_done(sent));
    if (!follower) co_return Response::ok(protocol::data::audit_done(sent));
    // The limit covers only what was read from the files; followed records are added to the same
    // total without one.
    co_return co_await follow_on(*follower, *bell, q, emit, sent);
}

awaitable<Response> serve::audit_verify(protocol::AuditVerifyParams p, const Emit& emit) {
    if (!emit) co_return local_only("audit_verify");
    const audit::Verdict v = audit::verify_log(audit::log_dir(), audit::log_position(), p.head);
    // A log that fails verification is still a successful answer: the finding travels in the
    // verdict's intact field.
    co_return Response::ok(protocol::data::audit_verdict(v.intact, v.records, v.summary, v.notes));
}

awaitable<Response> serve::audit_head(const Emit& emit) {
    if (!emit) co_return local_only("audit_head");
    const auto at = audit::log_position();
    if (!at || at->head.empty()) co_return Response::fail("The audit log is not open, so it has no head");
    // Only the file's name is given, not its directory.
    co_return Response::ok(protocol::data::audit_head(at->head, at->file.filename().string(), at->lines));
}

}  // namespace qavix::handlers
