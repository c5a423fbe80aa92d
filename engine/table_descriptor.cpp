/*
 * Builds a table's stored layout from the ring of field descriptors that the describe function
 * returns. The constructors register the name, call layout, and put non-clone descriptors on a
 * global chain. layout calls layoutFields, which walks the ring recursively: it assigns paths,
 * field numbers and stored offsets, collects inverse, hashed and tree-indexed fields into lists,
 * and clears OneToOneLayout wherever a stored offset differs from the object offset. objectExtent
 * then recomputes the object's size from member offsets to check it against the class size.
 */
#include "engine/table_descriptor.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "engine/exception.h"
#include "engine/method_trampoline.h"
#include "engine/symbol_table.h"

// Head of the list of non-clone descriptors, newest first, linked through nextTable.
dbTableDescriptor* dbTableDescriptor::chain = nullptr;

// Lets a mask of HASHED and INDEXED pass or clear both index bits while leaving all other flag
// bits alone.
static const nat4 anyIndex = HASHED | INDEXED;

// Size and alignment that the data members of ring take in the object, laid
// out in the order of their offsets, as the compiler lays out the class. The
// description order may differ from the object order, and padding then sits
// elsewhere, so only this order gives the class size back when every member
// is described.
static size_t objectExtent(const dbFieldDescriptor* ring, size_t& align) {
  std::vector<const dbFieldDescriptor*> members;
  // Sorting by memberOffset restores object order. For example, a char at 0 and an 8-byte integer
  // at 8 give 1, then 8 aligned to 8 plus 8, so 16.
  for (const dbFieldDescriptor* fd = ring; fd != nullptr; fd = fd->nextDataMember(ring)) members.push_back(fd);
  std::stable_sort(members.begin(), members.end(),
                   [](const dbFieldDescriptor* a, const dbFieldDescriptor* b) { return a->memberOffset < b->memberOffset; });
  size_t size = 0;
  align = 1;
  for (const dbFieldDescriptor* fd : members) {
    size_t memberSize, memberAlign;
    switch (fd->memberType) {
      case tpString:
        memberSize = memberAlign = sizeof(const char*);
        break;
      case tpArray:
        memberSize = sizeof(dbAnyArray);
        memberAlign = alignof(dbAnyArray);
        break;
      case tpStructure:
        memberSize = objectExtent(fd->parts, memberAlign);
        break;
      case tpRawBinary:
        memberSize = fd->memberSize;
        memberAlign = fd->alignment;
        break;
      default:  // scalars and references are aligned to their size
        memberSize = memberAlign = fd->memberSize;
    }
    size = dbAlign(size, memberAlign) + memberSize;
    align = std::max(align, memberAlign);
  }
  return dbAlign(size, align);
}

dbTableDescriptor::dbTableDescriptor(const char* tableName, dbDatabase* database, size_t classSize,
                                     dbDescribeFunc describe, dbTableDescriptor* cloneOf)
    : name(tableName),
      columns(nullptr),
      nextFieldLink(&firstField),
      database(database),
      fixedDatabase(database != nullptr),
      cloneOf(cloneOf),
      describe(describe) {
  dbSymbolTable::add(name, 0, false);
  columns = describe();
  layout(classSize);
  // A clone shares its describe function but stays off the chain, so its destructor does not
  // unlink it.
  if (cloneOf == nullptr) link();
}

dbTableDescriptor::dbTableDescriptor(const char* tableName, dbFieldDescriptor* ring)
    : name(tableName),
      columns(ring),
      nextFieldLink(&firstField),
      database(nullptr),
      fixedDatabase(false),
      cloneOf(nullptr),
      describe(nullptr) {
  dbSymbolTable::add(name, 0, false);
  // A class size of 0 never triggers the warning, and this descriptor is not linked.
  layout(0);
}

void dbTableDescriptor::layout(size_t classSize) {
  dbCheck(columns != nullptr);
  try {
    nat4 flags = dbFieldDescriptor::OneToOneLayout;
    layoutFields(columns, std::string(), 12, anyIndex, flags);
  } catch (...) {
    // When the constructor throws, its destructor never runs, so the ring is freed here.
    dbFieldDescriptor::destroyRing(columns);
    throw;
  }
  *nextFieldLink = nullptr;
  fetchPlan.build(columns);
  size_t align;
  objectSize = objectExtent(columns, align);
  if (objectSize < classSize) {
    fprintf(stderr, "Warning: may be not all fields of the class '%s' were described\n", name);
  }
}

dbTableDescriptor::~dbTableDescriptor() {
  if (cloneOf == nullptr) unlink();
  dbFieldDescriptor::destroyRing(columns);
}

void dbTableDescriptor::link() {
  nextTable = chain;
  chain = this;
}

void dbTableDescriptor::unlink() {
  // Walks pointers to the links, so removing the head needs no special case.
  for (dbTableDescriptor** tp = &chain; *tp != nullptr; tp = &(*tp)->nextTable) {
    if (*tp == this) {
      *tp = nextTable;
      return;
    }
  }
}

dbTableDescriptor* dbTableDescriptor::clone() {
  return new dbTableDescriptor(name, everyDatabase(), objectSize, describe, this);
}

nat4 dbTableDescriptor::layoutFields(dbFieldDescriptor* ring, const std::string& prefix, nat4 base, nat4 indexMask,
                                     nat4& flags) {
  using fd_t = dbFieldDescriptor;
  nat4 maxAlign = 1;
  fd_t* fd = ring;
  do {
    if (fd->isMethod()) {
      layoutMethods(ring, fd, prefix, flags);
      break;
    }
    // Only top-level fields count as columns; nested ones get the enclosing path as a prefix.
    if (prefix.empty()) {
      fd->path = fd->name;
      columnCount += 1;
    } else {
      fd->path = prefix + fd->name;
    }
    fd->ownerTable = this;
    // A nested field keeps an index bit only if the mask has it. Array elements pass mask 0, and a
    // structure passes its own indexFlags.
    fd->indexFlags &= indexMask | ~anyIndex;
    fd->layoutFlags = (flags & fd_t::ElementOfArray) | fd_t::OneToOneLayout;
    if (fd->inverseName != nullptr) {
      dbCheck(!(flags & fd_t::ElementOfArray));
      dbCheck(fd->memberType == tpReference || (fd->memberType == tpArray && fd->parts->memberType == tpReference));
      fd->nextInverse = inverseFields;
      inverseFields = fd;
    }
    *nextFieldLink = fd;
    nextFieldLink = &fd->nextInTable;
    fd->fieldNumber = static_cast<int>(fieldCount++);

    switch (fd->memberType) {
      case tpString:
        flags = (flags & ~fd_t::OneToOneLayout) | fd_t::HasVaryingParts;
        break;
      case tpArray: {
        // Elements are laid out as records of their own, from offset 0.
        size_t fixedSize = storedFixedSize;
        storedFixedSize = 0;
        flags = (flags & ~fd_t::OneToOneLayout) | fd_t::HasVaryingParts;
        fd->layoutFlags |= fd_t::ElementOfArray;
        // The element's flags land in the array's layoutFlags, and the element is compared with
        // base 0.
        layoutFields(fd->parts, fd->path, 0, 0, fd->layoutFlags);
        if (fd->parts->storedSize != fd->parts->memberSize) fd->layoutFlags &= ~fd_t::OneToOneLayout;
        storedFixedSize = fixedSize;
        break;
      }
      case tpStructure: {
        size_t start = storedFixedSize;
        nat4 align = layoutFields(fd->parts, fd->path + ".", base + fd->memberOffset, fd->indexFlags, fd->layoutFlags);
        fd->alignment = align;
        fd->storedOffset = fd->parts->storedOffset;
        flags |= fd->layoutFlags & fd_t::HasVaryingParts;
        if (!(fd->layoutFlags & fd_t::OneToOneLayout)) flags &= ~fd_t::OneToOneLayout;
        // The structure spans from where its parts began to where they ended, rounded to their
        // alignment. Parts of 4 and 8 bytes from 12 end at 24, so the 12 bytes round to 16.
        fd->storedSize = static_cast<nat4>(dbAlign<size_t>(storedFixedSize - start, align));
        break;
      }
      default:
        break;
    }
    maxAlign = std::max(maxAlign, fd->alignment);

    if (fd->memberType != tpStructure) {
      fd->storedOffset = static_cast<nat4>(dbAlign<size_t>(storedFixedSize, fd->alignment));
      storedFixedSize = fd->storedOffset + fd->storedSize;
      // One misplaced field makes the whole record unable to be copied as is.
      if (base + fd->memberOffset != fd->storedOffset) flags &= ~fd_t::OneToOneLayout;
      if (fd->indexFlags & anyIndex) {
        // Indexed fields cannot live inside array elements.
        dbCheck(!(fd->layoutFlags & fd_t::ElementOfArray));
        if (fd->indexFlags & HASHED) {
          fd->nextHashed = hashedFields;
          hashedFields = fd;
        }
        if (fd->indexFlags & INDEXED) {
          fd->nextTreeIndexed = treeIndexedFields;
          treeIndexedFields = fd;
        }
      }
    }
    fd = fd->next;
  } while (fd != ring);
  return maxAlign;
}

void dbTableDescriptor::layoutMethods(dbFieldDescriptor* ring, dbFieldDescriptor* first, const std::string& prefix,
                                      nat4 flags) {
  // Method descriptors follow the data members in a ring, so the ring cannot start with one.
  dbCheck(first != ring);
  dbFieldDescriptor* fd = first;
  do {
    dbCheck(fd->isMethod());
    fd->path = prefix + fd->name;
    fd->storedOffset = ring->storedOffset;
    fd->parts = ring;
    // flags is the layout state of this ring's data members; a direct accessor is used only when
    // they all sit where the object has them.
    if (flags & dbFieldDescriptor::OneToOneLayout) fd->accessor = fd->accessor->makeDirect();
    fd = fd->next;
  } while (fd != ring);
}
