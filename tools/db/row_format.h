// How torvik_db writes the rows of a table: CSV, JSON or an aligned text
// table, every text in UTF-8.
//
// Rows are objects that the record codec fetched from the stored records
// (engine/stored_tables.h); nothing here reads a stored record. Texts are held
// in the code page (wrapper/code_page.h) and converted. A structure is shown
// as its members (columns "s.a", "s.b"; an object in JSON); an array as a
// JSON array. An array of bytes (int1) is shown as text when it is UTF-16LE
// text, as the program keeps its Unicode names, in every row written, and as
// hexadecimal bytes ("0x...") otherwise. References show the identifier of
// the record they name, 0 for none.
//
// A secret is never shown, so that what is written can be pasted into a bug
// report: a text, byte array or raw binary member whose name says it holds a
// password, a secret or a key, or that holds a private key, is shown as "set"
// or "not set" (empty, or all zero bytes).
#pragma once

#include <string>
#include <vector>

#include "engine/table_descriptor.h"
#include "engine/types.h"

enum class RowFormat { csv, json, table };

class RowWriter {
 public:
  RowWriter(const dbTableDescriptor& table, RowFormat format);

  // Adds the object fetched from row oid; the object's texts need stay valid
  // only during the call.
  void add(oid_t oid, const byte* object);
  // The whole output: a header and every row added.
  std::string finish() const;

 private:
  // One value shown in a column: its plain text (CSV and table cells) and
  // its JSON form. Byte arrays keep their bytes until the column's form is
  // known.
  struct Cell {
    std::string plain;
    std::string json;
    bool isBytes = false;
    std::string bytes;
  };
  struct Column {
    const dbFieldDescriptor* field;
    std::string name;
    bool numeric;
    bool bytesAsText = true;  // every byte array in it is UTF-16LE text
  };
  struct Row {
    oid_t oid;
    std::vector<Cell> cells;
  };

  void addColumns(const dbFieldDescriptor* ring);
  void addCells(std::vector<Cell>& cells, const dbFieldDescriptor* ring, const byte* object);
  // The cell of a byte column in its final form.
  Cell shown(const Cell& cell, const Column& column) const;
  // JSON of the members of ring, taking their cells from cells[next] on.
  void jsonObject(std::string& out, const dbFieldDescriptor* ring, const std::vector<Cell>& cells, size_t& next) const;

  RowFormat format;
  const dbTableDescriptor& table;
  std::vector<Column> columns;
  std::vector<Row> rows;
};

// An aligned text table: the first line of grid is the header, underlined;
// the columns flagged in right are aligned to the right below it.
std::string textTable(const std::vector<std::vector<std::string>>& grid, const std::vector<bool>& right);

// Display width of UTF-8 text in a terminal: East Asian wide characters
// take two columns.
size_t displayWidth(const std::string& utf8);
