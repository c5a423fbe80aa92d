// The record codec: moves values between an application object and its
// stored record along a ring of field descriptors.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/field_descriptor.h"
#include "engine/file_header.h"
#include "engine/table_descriptor.h"

namespace {

nat4 getWord(const byte* p) {
  nat4 w;
  memcpy(&w, p, sizeof w);
  return w;
}

void putWord(byte* p, nat4 w) { memcpy(p, &w, sizeof w); }

// A field copied as it is between object and record. Fields of 1, 2, 4 and
// 8 bytes are moved by copies of a fixed size, which the compiler inlines:
// a copy of a size known only at run time is a library call, and in a cursor
// walking a selection those calls were a sixth of the instructions a record.
void copyField(byte* to, const byte* from, size_t size) {
  // Any other size, such as the 3 or 16 bytes of a raw binary field, falls to the general copy;
  // the four fixed cases cover integers, reals, booleans and references.
  switch (size) {
    case 1: memcpy(to, from, 1); break;
    case 2: memcpy(to, from, 2); break;
    case 4: memcpy(to, from, 4); break;
    case 8: memcpy(to, from, 8); break;
    default: memcpy(to, from, size);
  }
}

// A text slot or an array slot: two words, a length or count, then an offset
// from the start of the record.
void putSlot(byte* slot, size_t length, size_t offset) {
  // Both words are cut to 32 bits. A 5-byte text placed at offset 40 writes the words 5 and 40.
  putWord(slot, static_cast<nat4>(length));
  putWord(slot + 4, static_cast<nat4>(offset));
}

// A string member holds a char pointer that may be null; packedSize, packRing and markChanges
// treat null as the empty text.
const char* textOf(const byte* member) { return *reinterpret_cast<const char* const*>(member); }

// Counts as scalar any type code from tpBool to tpReal8 inclusive, so it depends on the order of
// the type codes.
bool isScalar(int type) { return type >= tpBool && type <= tpReal8; }

// A stored scalar widened to a 64-bit integer or a double.
struct dbScalar {
  // Tells which of i and r holds the value.
  bool real;
  int8 i;
  real8 r;
};

// Reads through memcpy, so slots need no alignment. A bool byte is read unsigned and an int1 is
// sign-extended. A type outside the cases below yields the integer 0.
dbScalar readScalar(int type, const byte* p) {
  dbScalar v{false, 0, 0.0};
  switch (type) {
    case tpBool:
      v.i = *p;
      break;
    case tpInt1:
      v.i = static_cast<int1>(*p);
      break;
    case tpInt2: {
      int2 x;
      memcpy(&x, p, sizeof x);
      v.i = x;
      break;
    }
    case tpInt4: {
      int4 x;
      memcpy(&x, p, sizeof x);
      v.i = x;
      break;
    }
    case tpInt8:
      memcpy(&v.i, p, sizeof v.i);
      break;
    case tpReal4: {
      real4 x;
      memcpy(&x, p, sizeof x);
      v.real = true;
      v.r = x;
      break;
    }
    case tpReal8:
      memcpy(&v.r, p, sizeof v.r);
      v.real = true;
      break;
  }
  return v;
}

// Truncation toward zero that stays defined for NaN and for values beyond
// the 64-bit range, which a stored real may hold.
int8 truncateReal(real8 r) {
  // 9223372036854775807.0 rounds to 2^63 as a double, so the second test catches everything from
  // 2^63 up, and -2^63 is exact. For example, 1e19 gives the maximum and -3.7 gives -3.
  if (std::isnan(r)) return 0;
  if (r >= 9223372036854775807.0) return std::numeric_limits<int8>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int8>::min();
  return static_cast<int8>(r);
}

// Writes the scalar slot of newType from the old slot of oldType: booleans
// test against zero, integers are sign-extended or cut to their low bytes,
// reals are truncated toward zero; a slot of any other old type becomes 0.
void convertScalar(int newType, byte* dst, size_t dstSize, int oldType, const byte* src) {
  // Strings, arrays, references and absent fields give a zeroed slot of the new width.
  if (!isScalar(oldType)) {
    memset(dst, 0, dstSize);
    return;
  }
  // An unchanged type keeps its bytes as they are.
  if (newType == oldType) {
    memcpy(dst, src, dstSize);
    return;
  }
  dbScalar v = readScalar(oldType, src);
  switch (newType) {
    // A real counts as true when it is nonzero, so 0.5 stores 1.
    case tpBool:
      *dst = v.real ? v.r != 0.0 : v.i != 0;
      break;
    case tpReal4: {
      real4 x = v.real ? static_cast<real4>(v.r) : static_cast<real4>(v.i);
      memcpy(dst, &x, sizeof x);
      break;
    }
    case tpReal8: {
      real8 x = v.real ? v.r : static_cast<real8>(v.i);
      memcpy(dst, &x, sizeof x);
      break;
    }
    // For example, an int4 holding 300 converted to int1 stores 44, and a real 2.9 converted to
    // int2 stores 2.
    default: {  // integers: the low bytes, little-endian
      int8 x = v.real ? truncateReal(v.r) : v.i;
      memcpy(dst, &x, dstSize);
    }
  }
}

}  // namespace

// Adds to n, the bytes already taken by the fixed part, the space each varying member needs, and
// returns the total. It must follow packRing's layout step for step, since insertRecord and
// updateRecord size the row with it. Example: start 16 and text "abc" give 20; then three int4
// elements aligned to 4 give 32.
size_t dbFieldDescriptor::packedSize(const byte* object, size_t n) const {
  for (const dbFieldDescriptor* fd = this; fd != nullptr; fd = fd->nextDataMember(this)) {
    const byte* member = object + fd->memberOffset;
    switch (fd->memberType) {
      case tpString: {
        const char* text = textOf(member);
        n += text != nullptr ? strlen(text) + 1 : 1;
        break;
      }
      case tpArray: {
        const dbAnyArray* array = reinterpret_cast<const dbAnyArray*>(member);
        const dbFieldDescriptor* element = fd->parts;
        n = dbAlign<size_t>(n, element->alignment) + array->nElems * element->storedSize;
        // Elements are walked only when there is data; a null array still reserves nElems element
        // slots, which packRing zero-fills.
        if ((fd->layoutFlags & HasVaryingParts) && array->data != nullptr) {
          const byte* item = static_cast<const byte*>(array->data);
          for (nat4 i = 0; i < array->nElems; i++, item += element->memberSize) n = element->packedSize(item, n);
        }
        break;
      }
      case tpStructure:
        if (fd->layoutFlags & HasVaryingParts) n = fd->parts->packedSize(member, n);
        break;
      default:
        break;
    }
  }
  return n;
}

// The top-level ring's slots lie at the record start, so the record serves as both record and slot
// base. offset is where varying data begins, which is the stored fixed size in updateRecord and
// insertRecord.
size_t dbFieldDescriptor::pack(byte* record, const byte* object, size_t offset) const {
  return packRing(record, record, object, offset);
}

// slots is the base of this ring's storedOffsets: the record for top-level fields and embedded
// structures, or an element's own slot inside an array block. Varying data is appended at record +
// offset. Texts take no alignment; arrays align to their element. Returns the offset just past the
// last byte written.
size_t dbFieldDescriptor::packRing(byte* record, byte* slots, const byte* object, size_t offset) const {
  for (const dbFieldDescriptor* fd = this; fd != nullptr; fd = fd->nextDataMember(this)) {
    byte* slot = slots + fd->storedOffset;
    const byte* member = object + fd->memberOffset;
    switch (fd->memberType) {
      case tpString: {
        const char* text = textOf(member);
        size_t length = text != nullptr ? strlen(text) + 1 : 1;
        // A null text is stored as a single NUL byte, with length 1 in its slot.
        memcpy(record + offset, text != nullptr ? text : "", length);
        putSlot(slot, length, offset);
        offset += length;
        break;
      }
      case tpArray: {
        const dbAnyArray* array = reinterpret_cast<const dbAnyArray*>(member);
        const dbFieldDescriptor* element = fd->parts;
        size_t n = array->nElems;
        size_t start = dbAlign<size_t>(offset, element->alignment);
        putSlot(slot, n, start);
        // All element slots are reserved before any element's varying data. For example, three
        // 8-byte elements from offset 20 aligned to 8 occupy 24 to 48, so the next varying byte
        // goes at 48.
        offset = start + n * element->storedSize;
        if (array->data == nullptr) {
          memset(record + start, 0, n * element->storedSize);
        } else if (fd->layoutFlags & OneToOneLayout) {
          // The whole element block is moved in one copy of n times the stored size, which takes
          // the in-memory elements to be laid out as stored.
          memcpy(record + start, array->data, n * element->storedSize);
        } else {
          const byte* item = static_cast<const byte*>(array->data);
          for (size_t i = 0; i < n; i++, item += element->memberSize) {
            offset = element->packRing(record, record + start + i * element->storedSize, item, offset);
          }
        }
        break;
      }
      case tpStructure:
        // An embedded structure keeps the enclosing slot base, since its fields' storedOffsets are
        // measured from that base.
        offset = fd->parts->packRing(record, slots, member, offset);
        break;
      default:  // scalars, references and raw binary are copied as they are
        copyField(slot, member, fd->storedSize);
    }
  }
  return offset;
}

// The text that a string slot of record names, when it lies inside the
// record and ends with its NUL; an empty text otherwise, with ok cleared: a
// damaged record never hands out a pointer outside itself.
static const char* fetchText(const byte* record, const byte* slot, bool& ok) {
  // The record's first word is taken as its size, and the slot gives the text's length and
  // position.
  nat4 length = getWord(slot), pos = getWord(slot + 4);
  if (dbTextInside(record, getWord(record), pos, length)) return reinterpret_cast<const char*>(record + pos);
  ok = false;
  return "";
}

bool dbFieldDescriptor::fetch(byte* object, byte* record) const { return fetchRing(object, record, record); }

// Texts are returned as pointers into the record, not copies, and relocate shifts them when the
// mapping moves. ok accumulates across members: a damaged member clears it, but the remaining
// members are still fetched.
bool dbFieldDescriptor::fetchRing(byte* object, byte* record, byte* slots) const {
  bool ok = true;
  for (const dbFieldDescriptor* fd = this; fd != nullptr; fd = fd->nextDataMember(this)) {
    const byte* slot = slots + fd->storedOffset;
    byte* member = object + fd->memberOffset;
    switch (fd->memberType) {
      case tpString:
        *reinterpret_cast<const char**>(member) = fetchText(record, slot, ok);
        break;
      case tpArray:
        // Putting ok second makes fetchArray run even after an earlier failure.
        ok = fd->fetchArray(member, record, slot) && ok;
        break;
      case tpStructure:
        ok = fd->parts->fetchRing(member, record, slots) && ok;
        break;
      default:
        copyField(member, slot, fd->storedSize);
    }
  }
  return ok;
}

bool dbFieldDescriptor::fetchArray(byte* member, byte* record, const byte* slot) const {
  dbAnyArray* array = reinterpret_cast<dbAnyArray*>(member);
  const dbFieldDescriptor* element = parts;
  // The element bytes are counted in 64 bits, and pos is compared against the size minus that
  // count instead of summing them, so neither side can overflow. For example, size 100 with 10
  // elements of 8 bytes accepts pos up to 20 and rejects 21.
  nat4 n = getWord(slot), pos = getWord(slot + 4);
  // The elements must lie inside the record; a damaged one fetches as empty.
  if (nat8(n) * element->storedSize > getWord(record) || pos > getWord(record) - nat8(n) * element->storedSize) {
    arrayResize(array, nullptr, 0);
    return false;
  }
  byte* start = record + pos;
  // With a one-to-one layout, arrayResize is handed the element block straight from the record.
  if (layoutFlags & OneToOneLayout) {
    arrayResize(array, start, n);
    return true;
  }
  // Otherwise storage is sized for n elements, and each one is fetched field by field with its own
  // stored slot as the slot base.
  arrayResize(array, nullptr, n);
  byte* item = static_cast<byte*>(array->data);
  bool ok = true;
  for (nat4 i = 0; i < n; i++, item += element->memberSize) {
    ok = element->fetchRing(item, record, start + i * element->storedSize) && ok;
  }
  return ok;
}

// Flattens a ring, embedded structures included, into steps with absolute member offsets, so fetch
// walks a flat list. storedOffset is used unchanged because nested fields already measure from the
// same slot base, as in packRing. memberBase is the object offset of the enclosing structure.
void dbFetchPlan::add(const dbFieldDescriptor* ring, nat4 memberBase) {
  for (const dbFieldDescriptor* fd = ring; fd != nullptr; fd = fd->nextDataMember(ring)) {
    nat4 member = memberBase + fd->memberOffset;
    switch (fd->memberType) {
      case tpString:
        steps.push_back({text, fd->storedOffset, member, 0, nullptr});
        break;
      case tpArray:
        steps.push_back({array, fd->storedOffset, member, 0, fd});
        break;
      case tpStructure:
        add(fd->parts, member);
        break;
      default: {
        // Members that lie next to each other in the record and in the
        // object are copied together.
        Step* last = steps.empty() ? nullptr : &steps.back();
        // last->op <= copyN selects copy steps, relying on the copy ops preceding text and array.
        // Example: an int4 at stored 8 and member 16, followed by one at stored 12 and member 20,
        // merge into a single 8-byte step.
        if (last != nullptr && last->op <= copyN && last->storedOffset + last->size == fd->storedOffset &&
            last->memberOffset + last->size == member) {
          last->size += fd->storedSize;
        } else {
          steps.push_back({copyN, fd->storedOffset, member, fd->storedSize, nullptr});
          last = &steps.back();
        }
        nat4 n = last->size;
        // The op is chosen again after every merge, so a run reaching 16 bytes uses the fixed copy
        // while a 12-byte run stays copyN.
        last->op = n == 1 ? copy1 : n == 2 ? copy2 : n == 4 ? copy4 : n == 8 ? copy8 : n == 16 ? copy16 : copyN;
      }
    }
  }
}

// Replays the steps in order. Text and array steps apply the same bounds checks as fetchRing, and
// a damaged one clears ok while later steps still run.
bool dbFetchPlan::fetch(byte* object, byte* record) const {
  bool ok = true;
  for (const Step& s : steps) {
    byte* member = object + s.memberOffset;
    const byte* slot = record + s.storedOffset;
    switch (s.op) {
      case copy1: memcpy(member, slot, 1); break;
      case copy2: memcpy(member, slot, 2); break;
      case copy4: memcpy(member, slot, 4); break;
      case copy8: memcpy(member, slot, 8); break;
      case copy16: memcpy(member, slot, 16); break;
      case copyN: memcpy(member, slot, s.size); break;
      case text: *reinterpret_cast<const char**>(member) = fetchText(record, slot, ok); break;
      case array: ok = s.field->fetchArray(member, record, slot) && ok; break;
    }
  }
  return ok;
}

// After the file mapping moves by delta, shifts each text and array pointer of a fetched object
// that pointed into the old mapping. Arrays whose storage lies elsewhere are walked element by
// element when their elements have varying parts.
void dbFieldDescriptor::relocate(byte* object, const byte* oldBase, size_t oldSize, ptrdiff_t delta) const {
  auto inOldMapping = [&](const void* p) {
    // The unsigned difference folds both bounds into one test: a pointer below oldBase, null
    // included, wraps to a huge value and fails.
    return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(oldBase) <= oldSize;
  };
  auto moved = [&](const void* p) {
    // delta is added in unsigned arithmetic, so a negative delta wraps around to the intended
    // address.
    return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(delta));
  };
  for (const dbFieldDescriptor* fd = this; fd != nullptr; fd = fd->nextDataMember(this)) {
    byte* member = object + fd->memberOffset;
    switch (fd->storedType) {
      case tpString: {
        const char*& text = *reinterpret_cast<const char**>(member);
        if (inOldMapping(text)) text = static_cast<const char*>(moved(text));
        break;
      }
      case tpArray: {
        dbAnyArray* array = reinterpret_cast<dbAnyArray*>(member);
        if (inOldMapping(array->data)) {
          array->data = const_cast<void*>(moved(array->data));
        } else if (fd->layoutFlags & HasVaryingParts) {
          const dbFieldDescriptor* element = fd->parts;
          byte* item = static_cast<byte*>(array->data);
          for (nat4 i = 0; i < array->nElems; i++, item += element->memberSize) {
            element->relocate(item, oldBase, oldSize, delta);
          }
        }
        break;
      }
      case tpStructure:
        if (fd->layoutFlags & HasVaryingParts) fd->parts->relocate(member, oldBase, oldSize, delta);
        break;
      default:
        break;
    }
  }
}

// Sets ChangedByUpdate on each hashed or indexed field whose new value differs from the stored
// one. It recurses into structures with the same record, and it never clears the flag.
// updateRecord calls it on the old row before rewriting it.
void dbFieldDescriptor::markChanges(const byte* record, const byte* object) {
  for (dbFieldDescriptor* fd = this; fd != nullptr; fd = fd->nextDataMember(this)) {
    if (fd->memberType == tpStructure) {
      fd->parts->markChanges(record, object + fd->memberOffset);
      continue;
    }
    if (!(fd->indexFlags & (HASHED | INDEXED))) continue;
    const byte* slot = record + fd->storedOffset;
    const byte* member = object + fd->memberOffset;
    bool changed;
    switch (fd->memberType) {
      case tpReal4:
      case tpReal8:
        // Reals compare by value, so 0.0 and -0.0 count as equal and a NaN always counts as
        // changed.
        changed = readScalar(fd->memberType, member).r != readScalar(fd->memberType, slot).r;
        break;
      case tpString: {
        const char* text = textOf(member);
        changed = strcmp(text != nullptr ? text : "", reinterpret_cast<const char*>(record + getWord(slot + 4))) != 0;
        break;
      }
      case tpRawBinary:
        changed = fd->compare(member, slot, fd->storedSize) != 0;
        break;
      case tpArray:
        // Arrays are never marked as changed.
        changed = false;
        break;
      default:  // integers, booleans and references by value
        changed = memcmp(member, slot, fd->storedSize) != 0;
    }
    if (changed) fd->layoutFlags |= ChangedByUpdate;
  }
}

// What sizeFrom answers for a part of the old record outside its bounds.
constexpr size_t kOutside = SIZE_MAX;

// Gives the size of a record converted from the former layout, with start as the new fixed size.
// sizeFrom checks every former slot, text and array against oldSize, and a damaged old record
// yields 0.
size_t dbFieldDescriptor::convertedSize(const byte* oldRecord, size_t oldSize, size_t start) const {
  size_t n = sizeFrom(oldRecord, oldRecord, start, true, nullptr, oldRecord + oldSize);
  return n == kOutside ? 0 : n;
}

// Unlike convertedSize, copies with no bounds checks, reading the former layout and converting
// each field as copyFrom does.
size_t dbFieldDescriptor::convert(byte* newRecord, const byte* oldRecord, size_t offset) const {
  return copyFrom(newRecord, newRecord, oldRecord, oldRecord, offset, true, nullptr);
}

// Gives the space record needs without member. insertInverseReference uses it to find where the
// grown array goes, and the null end turns the bounds checks off.
size_t dbFieldDescriptor::varyingSizeWithout(const dbFieldDescriptor* member, const byte* record, size_t start) const {
  return sizeFrom(record, record, start, false, member, nullptr);
}

// Repacks without member, leaving its new slot unwritten; insertInverseReference writes that slot
// afterwards.
size_t dbFieldDescriptor::copyWithout(const dbFieldDescriptor* member, byte* newRecord, const byte* oldRecord,
                                      size_t offset) const {
  return copyFrom(newRecord, newRecord, oldRecord, oldRecord, offset, false, member);
}

// Computes the offset that copyFrom would return, reading the former layout when fromFormer and
// the current one otherwise, and passing over skip. With oldEnd set, any slot, text or array
// outside the old record gives kOutside, which is passed up at once, out of nested calls as well.
size_t dbFieldDescriptor::sizeFrom(const byte* oldRecord, const byte* oldSlots, size_t n, bool fromFormer,
                                   const dbFieldDescriptor* skip, const byte* oldEnd) const {
  // Whether bytes [p, p + size) are inside the old record; always, unchecked.
  auto inside = [&](const byte* p, nat8 size) {
    return oldEnd == nullptr || (p >= oldRecord && p <= oldEnd && size <= static_cast<nat8>(oldEnd - p));
  };
  for (const dbFieldDescriptor* fd = this; fd != nullptr; fd = fd->nextDataMember(this)) {
    if (n == kOutside) return n;
    if (fd == skip) continue;
    int oldType = fromFormer ? fd->formerType : fd->storedType;
    const byte* oldSlot = oldSlots + (fromFormer ? fd->formerOffset : fd->storedOffset);
    // Structures have no slot of their own, and absent former fields are never read.
    if (fd->storedType != tpStructure && oldType != tpAbsent && !inside(oldSlot, fromFormer ? fd->formerSize : fd->storedSize)) {
      return kOutside;
    }
    switch (fd->storedType) {
      case tpString:
        if (oldType == tpString) {
          nat4 length = getWord(oldSlot);
          const byte* text = oldRecord + getWord(oldSlot + 4);
          // Length 0 is rejected before text[length - 1] is read, and the last byte must be the
          // NUL.
          if (oldEnd != nullptr && (length == 0 || !inside(text, length) || text[length - 1] != '\0')) return kOutside;
          n += length;
        } else {
          // A field that was not a text becomes an empty text of one byte.
          n += 1;
        }
        break;
      case tpArray: {
        // A field that was not an array becomes an empty array that takes no space.
        if (oldType != tpArray) break;
        const dbFieldDescriptor* element = fd->parts;
        nat4 count = getWord(oldSlot);
        const byte* item = oldRecord + getWord(oldSlot + 4);
        size_t itemSize = fromFormer ? element->formerSize : element->storedSize;
        if (!inside(item, static_cast<nat8>(count) * itemSize)) return kOutside;
        // Space is counted at the new element size, while the walk steps through the old elements
        // at the old size.
        n = dbAlign<size_t>(n, element->alignment) + count * element->storedSize;
        if (fd->layoutFlags & HasVaryingParts) {
          for (nat4 i = 0; i < count; i++, item += itemSize) {
            n = element->sizeFrom(oldRecord, item, n, fromFormer, skip, oldEnd);
          }
        }
        break;
      }
      case tpStructure:
        if (fd->layoutFlags & HasVaryingParts) n = fd->parts->sizeFrom(oldRecord, oldSlots, n, fromFormer, skip, oldEnd);
        break;
      default:
        break;
    }
  }
  return n;
}

size_t dbFieldDescriptor::copyFrom(byte* newRecord, byte* newSlots, const byte* oldRecord, const byte* oldSlots,
                                   size_t offset, bool fromFormer, const dbFieldDescriptor* skip) const {
  for (const dbFieldDescriptor* fd = this; fd != nullptr; fd = fd->nextDataMember(this)) {
    if (fd == skip) continue;
    int oldType = fromFormer ? fd->formerType : fd->storedType;
    const byte* oldSlot = oldSlots + (fromFormer ? fd->formerOffset : fd->storedOffset);
    byte* slot = newSlots + fd->storedOffset;
    switch (fd->storedType) {
      case tpString:
        if (oldType == tpString) {
          nat4 length = getWord(oldSlot);
          memcpy(newRecord + offset, oldRecord + getWord(oldSlot + 4), length);
          putSlot(slot, length, offset);
          offset += length;
        } else {
          newRecord[offset] = '\0';
          putSlot(slot, 1, offset);
          offset += 1;
        }
        break;
      case tpReference:
        if (oldType == tpReference) {
          // A reference keeps its 4 bytes; any other old type becomes the null reference 0.
          memcpy(slot, oldSlot, 4);
        } else {
          putWord(slot, 0);
        }
        break;
      case tpArray: {
        if (oldType != tpArray) {
          putSlot(slot, 0, 0);
          break;
        }
        const dbFieldDescriptor* element = fd->parts;
        nat4 count = getWord(oldSlot);
        const byte* item = oldRecord + getWord(oldSlot + 4);
        size_t itemSize = fromFormer ? element->formerSize : element->storedSize;
        size_t start = dbAlign<size_t>(offset, element->alignment);
        putSlot(slot, count, start);
        offset = start + count * element->storedSize;
        for (nat4 i = 0; i < count; i++, item += itemSize) {
          offset = element->copyFrom(newRecord, newRecord + start + i * element->storedSize, oldRecord, item, offset,
                                     fromFormer, skip);
        }
        break;
      }
      case tpStructure:
        offset = fd->parts->copyFrom(newRecord, newSlots, oldRecord, oldSlots, offset, fromFormer, skip);
        break;
      case tpRawBinary:
        if (oldType == tpRawBinary) {
          // Copies the shorter of the former and current sizes when converting.
          memcpy(slot, oldSlot, fromFormer ? std::min(fd->formerSize, fd->storedSize) : fd->storedSize);
        }
        break;
      default:
        // Scalars go through convertScalar, so a non-scalar or absent old field becomes 0.
        convertScalar(fd->storedType, slot, fd->storedSize, oldType, oldSlot);
    }
  }
  return offset;
}

// An absent former field always converts. Scalars accept any scalar, and a reference accepts only
// a reference to a table of the same name. Every other type accepts only its own type.
bool dbFieldDescriptor::canConvertFrom(int oldType, const char* oldTargetName) const {
  if (oldType == tpAbsent) return true;
  if (isScalar(storedType)) return isScalar(oldType);
  if (storedType == tpReference) {
    return oldType == tpReference && oldTargetName != nullptr && strcmp(oldTargetName, targetTable->name) == 0;
  }
  return oldType == storedType;
}
