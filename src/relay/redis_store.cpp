/*
 * Keeps payloads in Redis behind the Store interface and hands each out once. put() and get()
 * check input on the caller's thread and queue a Job; worker threads take jobs in order, each over
 * its own blocking connection, run a Lua script for the job and call its callback. The queue and
 * stop flag are shared under mu_, the reconnect pause under state_mu_, and no method holds both
 * locks. A callback may run on a worker, or on the caller's thread before put() or get() returns.
 * When Redis cannot answer, the job ends as Unavailable.
 */
#include "relay/redis_store.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <hiredis/hiredis.h>

#include "platform/crypto.hpp"
#include "util/log.hpp"

namespace qavix::relay {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKeyPrefix = "qavix:relay:";
// Sorted sets of the payloads waiting, scored by their expiry in milliseconds
// of the Redis clock: all of them, those one instance stored, and those one
// client address delivered. The bounds are counted from them where the
// payloads are, so a Redis that restarts empty starts with empty counts too.
constexpr std::string_view kPendingIndex = "qavix:relay:pending";
// The rest of this key is drawn at random when the store is built, so a restarted relay begins
// with an empty count of its own, while its earlier payloads still fill the overall one until they
// expire.
constexpr std::string_view kInstancePrefix = "qavix:relay:instance:";
constexpr std::string_view kClientPrefix = "qavix:relay:client:";
// Which client index a session's payload is counted in, until it is fetched.
constexpr std::string_view kFromPrefix = "qavix:relay:from:";
// A client address as a key part: longer ones (a forwarded header's odd
// value) are cut, which only makes them share a count.
constexpr std::size_t kClientKeyChars = 64;
constexpr auto kLogPeriod = 10s;
// The pause before the next connection attempt doubles from here: 100, 200, 400, 800, 1600, then
// 2000 ms, where it stays until a command succeeds.
constexpr auto kFirstRetry = 100ms;
constexpr auto kLongestRetry = 2000ms;

// Stores the payload unless the session already has one (the first delivery
// wins), the store holds the overall or this instance's bound (full), or the
// client holds its share. Answers 1 stored, 0 already there, 2 full, 3 the
// client's share is taken. One script, so the checks and the write cannot
// interleave with another instance's.
constexpr const char* kPutScript = R"LUA(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
for i = 2, 4 do redis.call('ZREMRANGEBYSCORE', KEYS[i], '-inf', now) end
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
if redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[3]) then return 2 end
if redis.call('ZCARD', KEYS[3]) >= tonumber(ARGV[4]) then return 2 end
if redis.call('ZCARD', KEYS[4]) >= tonumber(ARGV[5]) then return 3 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
redis.call('SET', KEYS[5], KEYS[4], 'PX', ARGV[2])
for i = 2, 4 do
  redis.call('ZADD', KEYS[i], now + tonumber(ARGV[2]), KEYS[1])
  redis.call('PEXPIRE', KEYS[i], ARGV[2])
end
return 1
)LUA";

// Hands the payload out once: it is replaced by an empty value as it is
// read, so no second fetch finds it, while the session stays taken (no
// second delivery) until it expires. A fetched payload no longer counts
// against the address that delivered it.
constexpr const char* kTakeScript = R"LUA(
local v = redis.call('GET', KEYS[1])
if not v or v == '' then return false end
local ttl = redis.call('PTTL', KEYS[1])
if ttl > 0 then redis.call('SET', KEYS[1], '', 'PX', ttl) else redis.call('DEL', KEYS[1]) end
local from = redis.call('GET', KEYS[2])
if from and string.sub(from, 1, #ARGV[1]) == ARGV[1] then redis.call('ZREM', from, KEYS[1]) end
redis.call('DEL', KEYS[2])
return v
)LUA";

auto logger() { return qavix::log::get("qavix_relay::redis"); }

struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Splits a duration into the seconds and microseconds hiredis takes: 1500 ms becomes tv_sec 1 and
// tv_usec 500000.
timeval to_timeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms.count() / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((ms.count() % 1000) * 1000);
    return tv;
}

// Sends one command and blocks until the reply or the time-out. Arguments go with their lengths,
// so a payload or password may hold spaces or zero bytes without being split. A null Reply means
// the connection failed and its error is in the context; an error sent by Redis comes back as a
// normal reply of type REDIS_REPLY_ERROR, so callers test for both.
Reply command(redisContext* c, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    void* r = redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data());
    return Reply(static_cast<redisReply*>(r));
}

std::string error_text(const redisContext* c) {
    if (c == nullptr) return "out of memory";
    std::string text = c->errstr[0] != '\0' ? std::string(c->errstr) : std::string("unknown error");
    if (c->err == REDIS_ERR_EOF) text = "connection closed by the server";
    return text;
}

// One request on its way to a worker. Only the callback that matches kind is set, and
// unavailable() and serve() rely on that when they pick which one to call.
struct Job {
    enum class Kind { Put, Get } kind = Kind::Get;
    std::string key;
    std::string from_key;
    std::string client_key;
    std::string payload;
    Clock::time_point queued;
    std::function<void(PutOutcome)> put_done;
    std::function<void(GetOutcome)> get_done;
};

class RedisStore final : public Store {
public:
    RedisStore(RedisAddress address, Limits limits, RedisOptions options)
        : address_(std::move(address)),
          limits_(limits),
          options_(options),
          instance_key_(std::string(kInstancePrefix) + crypto::random_hex(8)) {
        // At least one worker, even when the option is 0, or queued jobs would have nobody to
        // answer them.
        for (std::size_t i = 0; i < std::max<std::size_t>(options_.workers, 1); ++i) {
            workers_.emplace_back([this] { work(); });
        }
    }

    // Stops the workers and waits for them. A job in progress runs to its end, which the connect
    // and command time-outs bound, and jobs still queued are answered Unavailable, so no callback
    // is dropped.
    ~RedisStore() override {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& w : workers_) w.join();
    }

    const Limits& limits() const override { return limits_; }

    void put(std::string client, std::string session_id, std::string payload,
             std::function<void(PutOutcome)> done) override {
        if (auto refused = refuse_put(limits_, session_id, payload)) {
            done(*refused);
            return;
        }
        Job job;
        job.kind = Job::Kind::Put;
        job.key = std::string(kKeyPrefix) + session_key(session_id);
        job.from_key = std::string(kFromPrefix) + session_key(session_id);
        job.client_key = std::string(kClientPrefix) + client.substr(0, kClientKeyChars);
        job.payload = std::move(payload);
        job.put_done = std::move(done);
        enqueue(std::move(job));
    }

    void get(std::string session_id, std::function<void(GetOutcome)> done) override {
        if (!valid_session_id(session_id)) {
            done(GetOutcome{});
            return;
        }
        Job job;
        job.kind = Job::Kind::Get;
        job.key = std::string(kKeyPrefix) + session_key(session_id);
        job.from_key = std::string(kFromPrefix) + session_key(session_id);
        job.get_done = std::move(done);
        enqueue(std::move(job));
    }

private:
    // Hands the job to a worker or answers it Unavailable here. With max_queue 256, the 256th
    // waiting job is accepted and the next one refused. Logging and the callback run after the
    // lock is released, so a slow or re-entrant callback cannot block the workers.
    void enqueue(Job job) {
        job.queued = Clock::now();
        std::size_t waiting = 0;
        {
            std::lock_guard lk(mu_);
            waiting = queue_.size();
            if (waiting < options_.max_queue && !stopping_) {
                queue_.push_back(std::move(job));
                cv_.notify_one();
                return;
            }
        }
        if (auto held = trouble_log_.tick(Clock::now())) {
            logger()->warn("Redis store at {} is too slow: {} requests waiting; answering 503{}",
                           address_.describe(), waiting, held_text(*held));
        }
        unavailable(job);
    }

    void unavailable(Job& job) {
        if (job.kind == Job::Kind::Put) {
            job.put_done(PutOutcome::Unavailable);
        } else {
            GetOutcome out;
            out.kind = GetOutcome::Kind::Unavailable;
            job.get_done(std::move(out));
        }
    }

    static std::string held_text(std::size_t held) {
        if (held == 0) return "";
        return " (" + std::to_string(held) + " more such events since the last report)";
    }

    // A worker's loop. The connection is local to the thread because a hiredis context must not be
    // used by two threads at once, and it survives from job to job until a command fails on it.
    void work() {
        Context ctx;
        for (;;) {
            Job job;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;  // stopping, nothing left
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            // The lock was given up after the pop, so the flag is read again under it. From the
            // stop on, jobs are refused instead of served, which keeps the destructor from waiting
            // on Redis for a full queue.
            if (stopping_now()) {
                unavailable(job);
                continue;
            }
            serve(job, ctx);
        }
    }

    bool stopping_now() {
        std::lock_guard lk(mu_);
        return stopping_;
    }

    // Answers one job: drops it if it waited too long, connects if needed, runs the script and
    // maps the reply to an outcome. ctx is left empty after a broken connection, so the worker's
    // next job tries a new one.
    void serve(Job& job, Context& ctx) {
        const auto now = Clock::now();
        if (now - job.queued > options_.max_wait) {
            if (auto held = trouble_log_.tick(now)) {
                logger()->warn("Redis store at {} is too slow: a request waited over {} ms; answering 503{}",
                               address_.describe(), options_.max_wait.count(), held_text(*held));
            }
            unavailable(job);
            return;
        }
        if (!ctx) {
            // While the pause runs, jobs fail at once rather than each spending connect_timeout on
            // a server known to be down. The pause is shared, so one worker's failure holds back
            // the others too; workers with a live connection carry on.
            if (!may_connect(now)) {
                unavailable(job);
                return;
            }
            auto connected = connect();
            if (!connected) {
                went_down(connected.error());
                unavailable(job);
                return;
            }
            ctx = std::move(*connected);
        }

        Reply reply;
        if (job.kind == Job::Kind::Put) {
            // The order is fixed by kPutScript: KEYS 1 to 5 are the payload, the overall, instance
            // and client indexes and the from key; ARGV 1 to 5 are the payload text, its lifetime,
            // then the bounds for those three indexes. The script uses the ttl count as
            // milliseconds.
            std::vector<std::string> args = {"EVAL",
                                             kPutScript,
                                             "5",
                                             job.key,
                                             std::string(kPendingIndex),
                                             instance_key_,
                                             job.client_key,
                                             job.from_key,
                                             job.payload,
                                             std::to_string(limits_.ttl.count()),
                                             std::to_string(limits_.max_total_sessions),
                                             std::to_string(limits_.max_sessions),
                                             std::to_string(limits_.max_per_client)};
            reply = command(ctx.get(), args);
        } else {
            std::vector<std::string> args = {"EVAL", kTakeScript, "2", job.key, job.from_key,
                                             std::string(kClientPrefix)};
            reply = command(ctx.get(), args);
        }
        if (!reply) {
            // Time-out, reset or closed: this connection is done with.
            went_down(error_text(ctx.get()));
            // hiredis does not allow a context to be used again after an error. The job is not
            // repeated, since Redis may already have run its script.
            ctx.reset();
            unavailable(job);
            return;
        }
        if (reply->type == REDIS_REPLY_ERROR) {
            // Redis answered but refused (out of memory, read-only replica,
            // scripts disabled): the connection itself is fine.
            if (auto held = trouble_log_.tick(Clock::now())) {
                logger()->warn("Redis store at {} refused a request: {}; answering 503{}", address_.describe(),
                               std::string(reply->str, reply->len), held_text(*held));
            }
            unavailable(job);
            return;
        }
        came_back();

        if (job.kind == Job::Kind::Put) {
            PutOutcome outcome = PutOutcome::Unavailable;
            if (reply->type == REDIS_REPLY_INTEGER) {
                if (reply->integer == 1) outcome = PutOutcome::Stored;
                if (reply->integer == 0) outcome = PutOutcome::AlreadyDelivered;
                if (reply->integer == 2) outcome = PutOutcome::Full;
                if (reply->integer == 3) outcome = PutOutcome::ClientFull;
            }
            job.put_done(outcome);
        } else {
            GetOutcome out;
            // kTakeScript returns false when there is nothing to hand out, which arrives as NIL
            // and leaves out at its default kind. Another type is unexpected and counts as
            // Unavailable.
            if (reply->type == REDIS_REPLY_STRING) {
                out.kind = GetOutcome::Kind::Found;
                out.payload.assign(reply->str, reply->len);
            } else if (reply->type != REDIS_REPLY_NIL) {
                out.kind = GetOutcome::Kind::Unavailable;
            }
            job.get_done(std::move(out));
        }
    }

    // Opens a connection ready for commands. AUTH comes before SELECT because a server that asks
    // for a password refuses other commands until then. On each early return the Context frees the
    // half-open connection.
    Result<Context> connect() {
        const timeval connect_tv = to_timeval(options_.connect_timeout);
        Context c(address_.socket_path.empty()
                      ? redisConnectWithTimeout(address_.host.c_str(), address_.port, connect_tv)
                      : redisConnectUnixWithTimeout(address_.socket_path.c_str(), connect_tv));
        if (!c || c->err) return Err(error_text(c.get()));
        const timeval command_tv = to_timeval(options_.command_timeout);
        if (redisSetTimeout(c.get(), command_tv) != REDIS_OK) return Err(error_text(c.get()));
        if (!address_.password.empty()) {
            std::vector<std::string> args = {"AUTH"};
            if (!address_.user.empty()) args.push_back(address_.user);
            args.push_back(address_.password);
            Reply r = command(c.get(), args);
            if (!r) return Err(error_text(c.get()));
            // The server's text names the reason, never the password.
            if (r->type == REDIS_REPLY_ERROR) return Err("AUTH refused: " + std::string(r->str, r->len));
        }
        if (address_.db != 0) {
            std::vector<std::string> args = {"SELECT", std::to_string(address_.db)};
            Reply r = command(c.get(), args);
            if (!r) return Err(error_text(c.get()));
            if (r->type == REDIS_REPLY_ERROR) return Err("SELECT refused: " + std::string(r->str, r->len));
        }
        return c;
    }

    bool may_connect(Clock::time_point now) {
        std::lock_guard lk(state_mu_);
        return now >= retry_at_;
    }

    // Lengthens the shared pause and notes the outage. Failures of different workers add up: two
    // in a row from a fresh state give 100 ms and then 200 ms.
    void went_down(const std::string& why) {
        const auto now = Clock::now();
        {
            std::lock_guard lk(state_mu_);
            backoff_ = std::clamp(backoff_ * 2, std::chrono::milliseconds(kFirstRetry), kLongestRetry);
            retry_at_ = now + backoff_;
            down_ = true;
        }
        if (auto held = down_log_.tick(now)) {
            logger()->warn("Redis store at {} is unavailable: {}; answering 503 and reconnecting{}",
                           address_.describe(), why, held_text(*held));
        }
    }

    // Called after each good reply, so it logs only on the change from down to up. retry_at_ is
    // left alone, and a pause already set still runs out.
    void came_back() {
        bool was_down = false;
        {
            std::lock_guard lk(state_mu_);
            was_down = down_;
            down_ = false;
            backoff_ = std::chrono::milliseconds(0);
        }
        if (was_down) logger()->info("Redis store at {} is reachable again", address_.describe());
    }

    const RedisAddress address_;
    const Limits limits_;
    const RedisOptions options_;
    const std::string instance_key_;  // this instance's index of the payloads it stored

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    bool stopping_ = false;

    std::mutex state_mu_;
    Clock::time_point retry_at_{};
    std::chrono::milliseconds backoff_{0};
    bool down_ = false;
    LogThrottle down_log_{kLogPeriod};
    LogThrottle trouble_log_{kLogPeriod};

    std::vector<std::thread> workers_;  // last: started once everything above exists
};

}  // namespace

bool redis_supported() { return true; }

// Succeeds even when Redis is unreachable, as nothing is sent until the first job; an outage shows
// as Unavailable answers instead.
Result<std::shared_ptr<Store>> make_redis_store(const RedisAddress& address, Limits limits, RedisOptions options) {
    return std::shared_ptr<Store>(std::make_shared<RedisStore>(address, limits, options));
}

}  // namespace qavix::relay
