// The record editor "資料": the name and the remark of one Record as Unicode
// texts, kept in the record's nameA and remarkA as UTF-16LE bytes so that
// characters outside the system code page survive storage. The Unicode fields
// are the record's texts; name and remark hold their code page forms, which the
// record list searches and shows. The dialog never touches the database; its
// caller loads it, shows it and stores it back.
#pragma once

#include <QString>

#include "app/form.h"
#include "app/tables/tables.h"
#include "wrapper/ardon_buffer.h"

class QAction;
class QFrame;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class TRecordForm : public TForm {
  Q_OBJECT

 public:
  // The boxes start with what a new record gets when saved unedited.
  explicit TRecordForm(QWidget* owner);

  // Shows the record's nameA and remarkA; no other field is read.
  void loadRecord(const Record& record);
  // Replaces the record's nameA and remarkA by the boxes' texts, and name and
  // remark by their code page forms (a character the code page lacks becomes
  // '?'), which point into the dialog's text pool: the record must be stored
  // while the dialog lives. namelen and remarklen are not touched.
  void storeRecord(Record& record);

  // The name up to its first zero code unit.
  QString nameText() const;
  // The remark's lines joined by CR LF, up to its first zero code unit.
  QString remarkText() const;

  QLineEdit* name;
  QPlainTextEdit* remark;
  QLineEdit* name2;  // output of the two conversion buttons
  QLineEdit* big5;   // holds system code page text: its content counts as the bytes toAnsi gives
  QPushButton* Button1;
  QPushButton* Button2;
  QFrame* actionPanel;
  QPushButton* saveButton;
  QPushButton* exitButton;
  QPushButton* helpButton;

  QAction* saveAction;  // F4
  QAction* exitAction;  // Esc
  QAction* helpAction;  // F1

 private:
  void saveActionExecute();
  void exitActionExecute();
  void helpActionExecute();
  void Button1Click();
  void Button2Click();

  // Scratch space of the conversion buttons and the code page texts of the
  // stored record, released with the dialog.
  ardonBuffer buffer;
};

// The text of UTF-16LE bytes: a last odd byte is ignored, and the text ends
// early at a zero code unit.
QString utf16LeText(const dbArray<int1>& bytes);

// Where the help page of the record windows is installed with the program:
// share/torvik/help/Record.htm beside the program's bin folder.
QString installedRecordHelpPage();

// The help page of the record windows: help/Record.htm in the database's
// working folder when it is there, else the installed page; an empty text
// when there is neither. A program run from its build folder finds the page
// that the build copies to where an installation keeps it.
QString recordHelpPage();

// Opens recordHelpPage() when there is one; otherwise tells the user over
// owner that there is none, and where it was looked for.
void openRecordHelp(QWidget* owner);
