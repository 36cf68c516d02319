/*
 * Hands out contiguous byte ranges, addressed by 31-bit positions whose high bits index slots_ and
 * whose low 16 bits are the offset in that chunk. Reserve fills the current chunk, or else opens a
 * new run of chunks at the next boundary. Trim shrinks the last allocation, Clear keeps one-chunk
 * allocations as spares, and Release frees them all.
 */
#include "platform/RowStore.h"

#include <cstdlib>
#include <new>

RowStore::~RowStore()
{
    Release();
}

bool RowStore::Reserve(quint32 bytes, char*& out, quint32& position)
{
    // Because kChunk is a power of two, the mask gives the offset within the current chunk.
    const quint64 inChunk = used_ & (kChunk - 1);
    const quint64 room = slots_.size() * quint64(kChunk) - used_;
    // A request for zero bytes always succeeds here, without allocating, and returns a null
    // pointer.
    if (bytes <= room && (bytes == 0 || inChunk + bytes <= kChunk)) {
        position = static_cast<quint32>(used_);
        out = bytes ? const_cast<char*>(At(position)) : nullptr;
        used_ += bytes;
        return true;
    }
    // Start a new chunk (or run of chunks) at the next chunk boundary.
    const quint64 start = slots_.size() * quint64(kChunk);
    // For 100000 bytes, count is 2, so one 131072-byte allocation fills two slots; the unused end
    // of the previous chunk is skipped.
    const quint64 count = (quint64(bytes) + kChunk - 1) / kChunk;
    // This refuses any run that would reach past the last position that fits in 31 bits.
    if (start + count * kChunk > kLimit + 1)
        return false;
    char* data = nullptr;
    // Spares are single-chunk allocations, so only a one-chunk run can take one.
    if (count == 1 && !spare_.empty()) {
        data = spare_.back();
        spare_.pop_back();
    } else {
        data = static_cast<char*>(std::malloc(count * kChunk));
        if (!data)
            throw std::bad_alloc();
    }
    buffers_.push_back(Buffer{data, count * kChunk});
    for (quint64 i = 0; i < count; ++i)
        slots_.push_back(data + i * kChunk);
    position = static_cast<quint32>(start);
    out = data;
    used_ = start + bytes;
    return true;
}

void RowStore::Trim()
{
    if (buffers_.empty())
        return;
    Buffer& last = buffers_.back();
    // The last buffer starts at this position, the total slot span minus its size.
    const quint64 lastStart = (slots_.size() * quint64(kChunk)) - last.size;
    const size_t needed = static_cast<size_t>(used_ - lastStart);
    if (needed == last.size || needed == 0)
        return;
    // Shrinking in place keeps the address; glibc does that for this case.
    char* data = static_cast<char*>(std::realloc(last.data, needed));
    if (!data)
        return;
    last.data = data;
    last.size = needed;
    // realloc may move the block, so every slot of the last buffer is pointed at the new address.
    const size_t first = static_cast<size_t>(lastStart / kChunk);
    for (size_t i = first; i < slots_.size(); ++i)
        slots_[i] = data + (i - first) * kChunk;
}

void RowStore::Clear()
{
    for (const Buffer& b : buffers_) {
        // Only buffers of exactly one chunk are kept; multi-chunk runs and trimmed buffers are
        // freed.
        if (b.size == kChunk)
            spare_.push_back(b.data);
        else
            std::free(b.data);
    }
    buffers_.clear();
    slots_.clear();
    used_ = 0;
}

void RowStore::Release()
{
    Clear();
    for (char* data : spare_)
        std::free(data);
    spare_.clear();
}

size_t RowStore::BytesHeld() const
{
    // The capacity of the slot table and the spare chunks count as held too.
    size_t n = spare_.size() * kChunk + slots_.capacity() * sizeof(char*);
    for (const Buffer& b : buffers_)
        n += b.size;
    return n;
}
