#include "runner/exec.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/allow_list.hpp"
#include "protocol/frames.hpp"

namespace qavix::runner {

namespace asio = boost::asio;
using protocol::FrameType;

bool is_variable_name(std::string_view name) {
    if (name.empty()) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name[0])) return false;
    for (char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

Result<Secret> expand_references(std::string_view text, const SecretMap& secrets) {
    // Rightmost unknown name first, as a command's are reported.
    Secret out;
    std::string missing;
    std::size_t copied = 0;
    for (const auto& ph : protocol::find_placeholders(text)) {
        // "$$env[...]": the text "$env[...]" itself, naming nothing.
        if (ph.begin > copied && text[ph.begin - 1] == '$') {
            out.append(text.substr(copied, ph.begin - 1 - copied));
            out.append(text.substr(ph.begin, ph.end - ph.begin));
            copied = ph.end;
            continue;
        }
        const std::string name(ph.name);
        auto it = secrets.find(name);
        if (it == secrets.end()) {
            missing = name;
        } else {
            out.append(text.substr(copied, ph.begin - copied));
            out.append(it->second.view());
        }
        copied = ph.end;
    }
    if (!missing.empty()) return Err("Secret not found: " + missing);
    out.append(text.substr(copied));
    return out;
}

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Bytes asked of the program per read (its pipe holds as much): large pieces
// keep the wake-ups per megabyte few.
constexpr std::size_t kReadSize = 1024 * 1024;
constexpr std::size_t kFirstReadSize = 16 * 1024;
// Bytes asked of the client per read: its frames are input, small and few.
constexpr std::size_t kClientReadSize = 64 * 1024;
using WakeChannel = asio::experimental::channel<void(boost::system::error_code)>;

std::optional<platform::ProgramSignal> signal_of(std::string_view payload) {
    if (payload.size() != 1) return std::nullopt;
    switch (static_cast<protocol::ProgramSignal>(payload[0])) {
        case protocol::ProgramSignal::Interrupt: return platform::ProgramSignal::Interrupt;
        case protocol::ProgramSignal::Terminate: return platform::ProgramSignal::Terminate;
        case protocol::ProgramSignal::Hangup: return platform::ProgramSignal::Hangup;
        case protocol::ProgramSignal::Quit: return platform::ProgramSignal::Quit;
        case protocol::ProgramSignal::Stop: return platform::ProgramSignal::Stop;
    }
    return std::nullopt;
}

class Relay {
public:
    Relay(const asio::any_io_executor& ex, platform::Program& program, platform::Stream& client,
          const OutputMasker& masker)
        : program_(program), client_(client), masker_(masker), write_lock_(ex, 1), wake_(ex, 1) {}

    asio::awaitable<RelayOutcome> run() {
        using namespace asio::experimental::awaitable_operators;
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await (outputs() || inputs());
        co_await asio::this_coro::reset_cancellation_state();
        RelayOutcome outcome;
        // Once the program has ended, a client that leaves misses only the exit frame.
        if (exited_) {
            outcome.exit_code = exit_code_;
            co_return outcome;
        }
        outcome.cancelled = true;
        outcome.exit_code = co_await program_.stop();
        co_return outcome;
    }

private:
    // The client is gone: everything waiting on the program or on the
    // others ends now, each with an error.
    void abandon() {
        client_gone_ = true;
        program_.cancel_io();
        write_lock_.close();
        write_lock_.cancel();
        wake_.close();
        wake_.cancel();
    }

    // Writes one frame whole: the writers take turns (the lock is a channel
    // of one slot, full while someone writes). False once the client is gone.
    asio::awaitable<bool> send(std::string_view frame) {
        auto [closed] = co_await write_lock_.async_send(boost::system::error_code{}, kAwait);
        if (closed) co_return false;
        bool sent = false;
        if (!client_gone_) sent = static_cast<bool>(co_await client_.write_all(frame));
        write_lock_.try_receive([](boost::system::error_code) {});
        if (!sent) abandon();
        co_return sent;
    }

    // One output stream, masked, as frames.
    asio::awaitable<void> pump(platform::OutputStream which) {
        co_await asio::this_coro::throw_if_cancelled(false);
        if (which == platform::OutputStream::Terminal && !program_.has_terminal()) co_return;
        const FrameType type = which == platform::OutputStream::Out   ? FrameType::Stdout
                               : which == platform::OutputStream::Err ? FrameType::Stderr
                                                                      : FrameType::Terminal;
        OutputMasker masker(masker_);
        Secret raw;  // unmasked: wiped when freed
        // Small at first (most programs print little, and a large buffer is
        // dear to set up), doubled while reads fill it.
        raw.resize(kFirstReadSize);
        std::string frame;  // masked; reused for every piece
        auto state = co_await asio::this_coro::cancellation_state;
        while (!client_gone_ && state.cancelled() == asio::cancellation_type::none) {
            auto got = co_await program_.read(which, raw.data(), raw.size());
            const bool ended = !got || *got == 0;
            const bool filled = !ended && *got == raw.size();
            // The header first, the masked bytes after it, the length last.
            frame.assign(protocol::kFrameHeader, '\0');
            if (ended)
                masker.finish(frame);
            else
                masker.feed(std::string_view(raw.data(), *got), frame);
            const std::size_t length = frame.size() - protocol::kFrameHeader;
            if (length > 0 && length <= protocol::kMaxFramePayload) {
                frame[0] = static_cast<char>(type);
                frame.replace(1, 4, protocol::u32_payload(static_cast<std::uint32_t>(length)));
                if (!co_await send(frame)) co_return;
            } else if (length > 0) {
                // Markers longer than the values they replace made the piece
                // grow past what one frame carries: sent in several.
                const std::string_view masked = std::string_view(frame).substr(protocol::kFrameHeader);
                std::string part;
                for (std::size_t at = 0; at < masked.size(); at += protocol::kMaxFramePayload) {
                    part.clear();
                    protocol::append_frame(part, type, masked.substr(at, protocol::kMaxFramePayload));
                    if (!co_await send(part)) co_return;
                }
            }
            if (ended) co_return;
            if (filled && raw.size() < kReadSize) raw.resize(std::min(raw.size() * 2, kReadSize));
        }
    }

    // Tells the client when the program stops, so it can stop too (job control).
    asio::awaitable<void> states() {
        co_await asio::this_coro::throw_if_cancelled(false);
        while (!client_gone_) {
            const platform::ProgramChange change = co_await program_.next_change();
            if (change == platform::ProgramChange::Ended || change == platform::ProgramChange::Cancelled) co_return;
            if (change == platform::ProgramChange::Stopped) {
                std::string frame;
                protocol::append_frame(frame, FrameType::Stopped, {});
                if (!co_await send(frame)) co_return;
            }
        }
    }

    asio::awaitable<void> outputs() {
        using namespace asio::experimental::awaitable_operators;
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await (pump(platform::OutputStream::Out) && pump(platform::OutputStream::Err) &&
                  pump(platform::OutputStream::Terminal) && states());
        if (client_gone_) co_return;
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        exit_code_ = co_await program_.wait();
        exited_ = true;
        std::string frame;
        if (const auto sig = program_.killed_by()) {
            protocol::ProgramSignal wire = protocol::ProgramSignal::Terminate;
            switch (*sig) {
                case platform::ProgramSignal::Interrupt: wire = protocol::ProgramSignal::Interrupt; break;
                case platform::ProgramSignal::Quit: wire = protocol::ProgramSignal::Quit; break;
                case platform::ProgramSignal::Hangup: wire = protocol::ProgramSignal::Hangup; break;
                default: break;
            }
            protocol::append_frame(frame, FrameType::Killed, std::string(1, static_cast<char>(wire)));
        }
        protocol::append_frame(frame, FrameType::Exit, protocol::u32_payload(static_cast<std::uint32_t>(exit_code_)));
        co_await send(frame);
    }

    asio::awaitable<void> inputs() {
        using namespace asio::experimental::awaitable_operators;
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await (read_client() || feed_program());
    }

    // Frames from the client until it goes away or breaks the protocol.
    asio::awaitable<void> read_client() {
        co_await asio::this_coro::throw_if_cancelled(false);
        protocol::FrameReader reader;
        Secret buf;  // typed input may be secret
        buf.resize(kClientReadSize);
        for (;;) {
            auto got = co_await client_.read_some(buf.data(), buf.size());
            if (!got) break;
            if (*got == 0) {
                // A client that only ended its sending still reads the answer:
                // its input has ended, and it is served until it is gone.
                input_ended_ = true;
                wake_.try_send(boost::system::error_code{});
                co_await platform::wait_closed(client_);
                break;
            }
            reader.feed(std::string_view(buf.data(), *got));
            protocol::Frame frame;
            protocol::FrameReader::Next next;
            while ((next = reader.next(frame)) == protocol::FrameReader::Next::Frame && take(frame)) {
            }
            if (next != protocol::FrameReader::Next::NeedMore) break;  // not a frame, or one refused
        }
        // Gone, or not speaking the protocol: either way nobody is served.
        abandon();
    }

    bool take(const protocol::Frame& frame) {
        switch (frame.type) {
            case FrameType::Stdin:
                if (input_ended_ || frame.payload.size() > credit_) return false;
                credit_ -= static_cast<std::uint32_t>(frame.payload.size());
                input_.append(frame.payload);
                wake_.try_send(boost::system::error_code{});
                return true;
            case FrameType::TerminalInput:
                if (!program_.has_terminal() || frame.payload.size() > credit_) return false;
                credit_ -= static_cast<std::uint32_t>(frame.payload.size());
                typed_.append(frame.payload);
                wake_.try_send(boost::system::error_code{});
                return true;
            case FrameType::StdinEnd:
                input_ended_ = true;
                wake_.try_send(boost::system::error_code{});
                return true;
            case FrameType::Window: {
                const auto size = frame.window();
                if (!size) return false;
                program_.resize({size->first, size->second});
                return true;
            }
            case FrameType::Signal: {
                const auto sig = signal_of(frame.payload);
                if (!sig) return false;
                program_.signal(*sig);
                return true;
            }
            case FrameType::Continued:
                program_.resume();
                return true;
            default: return false;
        }
    }

    // Passes input on to the program, and gives the client credit for what
    // it took. Input the program no longer reads is dropped.
    asio::awaitable<void> feed_program() {
        co_await asio::this_coro::throw_if_cancelled(false);
        auto state = co_await asio::this_coro::cancellation_state;
        // A cancellation that came while this was not waiting is seen here,
        // before the next wait begins.
        // Stays until the relay ends, so the client's frames are still read
        // (and what is typed on the terminal after the input's end passed on).
        bool ended = false;
        while (!client_gone_ && state.cancelled() == asio::cancellation_type::none) {
            if (input_.empty() && input_ended_ && !ended) {
                program_.end_input();
                ended = true;
            }
            if (input_.empty() && typed_.empty()) {
                auto [ec] = co_await wake_.async_receive(kAwait);
                if (ec) co_return;
                continue;
            }
            std::size_t taken = 0;
            if (!input_.empty()) {
                Secret piece = std::move(input_);  // leaves input_ empty
                if (input_open_ && !co_await program_.write_input(piece.view())) input_open_ = false;
                taken += piece.size();
            } else {
                Secret piece = std::move(typed_);
                (void)co_await program_.write_terminal(piece.view());
                taken += piece.size();
            }
            if (client_gone_ || state.cancelled() != asio::cancellation_type::none) co_return;
            credit_ += static_cast<std::uint32_t>(taken);
            std::string frame;
            protocol::append_frame(frame, FrameType::Credit, protocol::u32_payload(static_cast<std::uint32_t>(taken)));
            if (!co_await send(frame)) co_return;
        }
    }

    platform::Program& program_;
    platform::Stream& client_;
    const OutputMasker& masker_;
    WakeChannel write_lock_;
    WakeChannel wake_;
    Secret input_;
    Secret typed_;  // typed on the terminal while the input is redirected
    std::uint32_t credit_ = protocol::kInitialCredit;
    bool input_ended_ = false;
    bool input_open_ = true;
    bool client_gone_ = false;
    bool exited_ = false;
    std::int32_t exit_code_ = 0;
};

}  // namespace

asio::awaitable<RelayOutcome> relay_program(platform::Program& program, platform::Stream& client,
                                            const OutputMasker& masker) {
    Relay relay(co_await asio::this_coro::executor, program, client, masker);
    co_return co_await relay.run();
}

}  // namespace qavix::runner
