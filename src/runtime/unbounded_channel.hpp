#pragma once

#include "runtime/channel.hpp"

#include <cstddef>
#include <limits>

namespace rudevezivi::runtime {

// A channel whose sends never wait: it holds as many values as are sent and not yet received.
template <class T>
Channel<T> make_unbounded_channel() {
    return Channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace rudevezivi::runtime
