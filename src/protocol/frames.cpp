/*
 * Builds frames into a string or a Secret and takes them apart again from bytes that arrive in
 * pieces of any size. On the reading side feed() hands over bytes and next() is called until it
 * answers NeedMore. Until then unread_ may point into the caller's bytes; NeedMore moves a
 * cut-short frame into pending_, which frees the caller's buffer.
 */
#include "protocol/frames.hpp"

namespace qavix::protocol {

namespace {

void put_u32(char* p, std::uint32_t n) {
    p[0] = static_cast<char>(n >> 24);
    p[1] = static_cast<char>(n >> 16);
    p[2] = static_cast<char>(n >> 8);
    p[3] = static_cast<char>(n);
}

std::uint32_t get_u32(std::string_view p) {
    // Without the step through unsigned char, a byte of 0x80 or more could be sign-extended and
    // spoil the higher bytes.
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

template <class Buffer>
void append(Buffer& out, FrameType type, std::string_view payload) {
    char header[kFrameHeader];
    header[0] = static_cast<char>(type);
    put_u32(header + 1, static_cast<std::uint32_t>(payload.size()));
    out.append(std::string_view(header, sizeof header));
    out.append(payload);
}

bool known(std::uint8_t type) {
    return type >= static_cast<std::uint8_t>(FrameType::Stdin) && type <= static_cast<std::uint8_t>(kLastFrameType);
}

}  // namespace

void append_frame(std::string& out, FrameType type, std::string_view payload) { append(out, type, payload); }
void append_frame(Secret& out, FrameType type, std::string_view payload) { append(out, type, payload); }

std::string u32_payload(std::uint32_t n) {
    std::string p(4, '\0');
    put_u32(p.data(), n);
    return p;
}

std::string window_payload(std::uint16_t rows, std::uint16_t cols) {
    return std::string{static_cast<char>(rows >> 8), static_cast<char>(rows), static_cast<char>(cols >> 8),
                       static_cast<char>(cols)};
}

std::optional<std::uint32_t> Frame::u32() const {
    if (payload.size() != 4) return std::nullopt;
    return get_u32(payload);
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> Frame::window() const {
    const auto n = u32();
    if (!n) return std::nullopt;
    // 24 rows and 80 columns travel as 00 18 00 50, read as 0x00180050: the upper half is 24, the
    // lower 80.
    return std::pair{static_cast<std::uint16_t>(*n >> 16), static_cast<std::uint16_t>(*n & 0xffff)};
}

void FrameReader::feed(std::string_view bytes) {
    if (unread_.empty()) {
        pending_.clear();
        unread_ = bytes;
        outside_ = true;
        return;
    }
    // Bytes fed before NeedMore was answered: the old rest is copied first, so that both parts lie
    // together in pending_.
    if (outside_) {
        pending_.clear();
        pending_.append(unread_);
        outside_ = false;
    }
    pending_.append(bytes);
    // Taken anew because appending may have moved the buffer.
    unread_ = pending_.view();
}

FrameReader::Next FrameReader::next(Frame& frame) {
    const std::string_view bytes = unread_;
    auto need_more = [this] {
        // Keep what is left of a frame cut short, and only that.
        if (outside_) {
            pending_.clear();
            pending_.append(unread_);
            outside_ = false;
        } else {
            // unread_ is the tail of pending_, so the difference in size is what the frames
            // already handed out took up.
            pending_.erase_front(pending_.size() - unread_.size());
        }
        unread_ = pending_.view();
        return Next::NeedMore;
    };
    if (bytes.size() < kFrameHeader) {
        // The first byte alone is enough to refuse a peer, without waiting for a whole header.
        if (!bytes.empty() && !known(static_cast<std::uint8_t>(bytes[0]))) return Next::Bad;
        return need_more();
    }
    const auto type = static_cast<std::uint8_t>(bytes[0]);
    const std::uint32_t size = get_u32(bytes.substr(1, 4));
    // Checked before waiting for the payload, so an oversized length is refused and not buffered
    // for.
    if (!known(type) || size > kMaxFramePayload) return Next::Bad;
    if (bytes.size() - kFrameHeader < size) return need_more();
    frame.type = static_cast<FrameType>(type);
    frame.payload = bytes.substr(kFrameHeader, size);
    unread_.remove_prefix(kFrameHeader + size);
    return Next::Frame;
}

}  // namespace qavix::protocol
