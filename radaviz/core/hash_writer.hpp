#pragma once

#include "radaviz/core/json_writer.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace radaviz::core {

// A byte sink that feeds everything written into one running SipHash-1-3 (both keys zero).
// It keeps no copy of the bytes; writing in pieces gives the hash of the concatenation.
class HashWriter final : public json::ByteSink {
public:
    HashWriter();
    void write(std::string_view bytes) override;
    // The hash of every byte written so far; the writer can go on afterwards.
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t block);

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;        // pending bytes, little-endian
    std::size_t tail_length_ = 0;   // 0 to 7
    std::uint64_t total_length_ = 0;
};

}  // namespace radaviz::core
