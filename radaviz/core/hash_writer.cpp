#include "radaviz/core/hash_writer.hpp"

#include <bit>

namespace radaviz::core {
namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

}  // namespace

HashWriter::HashWriter()
    : v0_(0x736f6d6570736575ULL), v1_(0x646f72616e646f6dULL), v2_(0x6c7967656e657261ULL), v3_(0x7465646279746573ULL) {}

void HashWriter::compress(std::uint64_t block) {
    State s{v0_, v1_, v2_, v3_};
    s.v3 ^= block;
    s.round();
    s.v0 ^= block;
    v0_ = s.v0;
    v1_ = s.v1;
    v2_ = s.v2;
    v3_ = s.v3;
}

void HashWriter::write(std::string_view bytes) {
    total_length_ += bytes.size();
    std::size_t pos = 0;
    while (pos < bytes.size() && tail_length_ != 0) {
        tail_ |= std::uint64_t(static_cast<unsigned char>(bytes[pos++])) << (8 * tail_length_);
        if (++tail_length_ == 8) {
            compress(tail_);
            tail_ = 0;
            tail_length_ = 0;
        }
    }
    while (bytes.size() - pos >= 8) {
        std::uint64_t block = 0;
        for (int i = 7; i >= 0; --i)
            block = (block << 8) | static_cast<unsigned char>(bytes[pos + static_cast<std::size_t>(i)]);
        compress(block);
        pos += 8;
    }
    while (pos < bytes.size()) {
        tail_ |= std::uint64_t(static_cast<unsigned char>(bytes[pos++])) << (8 * tail_length_);
        ++tail_length_;
    }
}

std::uint64_t HashWriter::finish() const {
    State s{v0_, v1_, v2_, v3_};
    std::uint64_t block = ((total_length_ & 0xFF) << 56) | tail_;
    s.v3 ^= block;
    s.round();
    s.v0 ^= block;
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace radaviz::core
