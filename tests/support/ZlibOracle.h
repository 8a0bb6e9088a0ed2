#pragma once

// zlib's own one-shot functions, the oracle the tests of our zlib streams compare against.

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstddef>

#include "tests/support/ByteHelpers.h"

namespace qv::test {

/// data deflated at zlib's default level into one RFC 1950 stream.
inline Bytes OracleCompress(const Bytes& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION), Z_OK);
    out.resize(size);
    return out;
}

/// packed inflated, expecting size bytes (one more fits, so that an overlong stream shows).
inline Bytes OracleUncompress(const Bytes& packed, std::size_t size) {
    Bytes out(size + 1);
    uLongf outSize = static_cast<uLongf>(out.size());
    EXPECT_EQ(uncompress(out.data(), &outSize, packed.data(), static_cast<uLong>(packed.size())), Z_OK);
    out.resize(outSize);
    return out;
}

}  // namespace qv::test
