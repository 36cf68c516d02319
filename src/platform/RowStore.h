#pragma once
// The bytes of fetched rows, in chunks that never move once written, so that
// a growing result is never copied. A row never straddles chunks; a row
// larger than a chunk gets consecutive chunk slots of one allocation. Chunks
// of a previous result are kept for the next one, so that refreshing a large
// listing does not hand pages back to the system and fault them in again.
#include <QtGlobal>
#include <vector>

class RowStore {
public:
    static constexpr int kChunkBits = 16;
    static constexpr quint32 kChunk = 1u << kChunkBits;
    static constexpr quint64 kLimit = 0x7fffffffu;  // positions fit in 31 bits

    RowStore() = default;
    ~RowStore();
    RowStore(const RowStore&) = delete;
    RowStore& operator=(const RowStore&) = delete;

    // Room for 'bytes' contiguous bytes; returns where to write them and
    // their position. False when the store is full.
    bool Reserve(quint32 bytes, char*& out, quint32& position);
    const char* At(quint32 position) const
    {
        return slots_[position >> kChunkBits] + (position & (kChunk - 1));
    }
    // Gives back the unused end of the last chunk once a result is complete.
    void Trim();
    // Empties the store; whole chunks are kept for reuse.
    void Clear();
    // Empties the store and frees every chunk.
    void Release();
    size_t BytesHeld() const;

private:
    struct Buffer {
        char* data;
        size_t size;
    };
    std::vector<Buffer> buffers_;  // in use, in order
    std::vector<char*> spare_;     // whole chunks kept for reuse
    std::vector<char*> slots_;     // chunk index -> its bytes
    quint64 used_ = 0;             // position of the next free byte
};
