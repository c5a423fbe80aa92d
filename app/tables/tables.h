// The application tables of the database "Torvik": the record classes, in
// object order, each with its description in stored order. Texts are ANSI
// texts; nameA and remarkA of Record hold UTF-16LE bytes without terminator.
#pragma once

#include "engine/datetime.h"
#include "engine/describe.h"

// The messages sent from the main window, one per "Send Message".
struct MsgRecord {
  char const* gcm_token;
  char const* msg;
  char const* id;
  char const* title;
  char const* content;
  char const* imgurl;
  char const* mobile;

  TYPE_DESCRIPTOR((FIELD(gcm_token), FIELD(msg), FIELD(id), FIELD(title), FIELD(content), FIELD(imgurl),
                   FIELD(mobile)));
};

// The data records of the record list and the record editor.
struct Record {
  char const* name;
  int4 namelen;
  char const* remark;
  int4 remarklen;
  dbArray<int1> nameA;
  dbArray<int1> remarkA;

  TYPE_DESCRIPTOR((FIELD(name), FIELD(remark), FIELD(namelen), FIELD(remarklen), FIELD(nameA), FIELD(remarkA)));
};

// Saved column widths of the record windows' grids.
struct ColWidth {
  int1 type;  // the grid; the record list uses 1
  int1 col;
  int2 width;  // pixels

  TYPE_DESCRIPTOR((FIELD(type), FIELD(col), FIELD(width)));
};

// The print preview's page settings.
struct PrintPreviewSetup {
  int1 pageSize;  // index into the preview's paper list
  real8 pageHeight;  // millimetres
  real8 pageWidth;

  TYPE_DESCRIPTOR((FIELD(pageSize), FIELD(pageHeight), FIELD(pageWidth)));
};

struct Category {
  char const* name;

  TYPE_DESCRIPTOR((FIELD(name)));
};

struct RecordCategory {
  dbReference<Category> category;
  char const* name;
  char const* remark;

  TYPE_DESCRIPTOR((FIELD(category), FIELD(name), FIELD(remark)));
};

struct BackupRecord {
  dbDateTime lastBackupDate;
  bool everytime;
  bool everyday;
  int1 lastBackup;
  int1 totalBackup;
  char const* path;
  char const* path2;
  bool backupPath;
  bool backupPath2;
  bool everyhour;
  int1 hour;
  bool isEveryTime;

  TYPE_DESCRIPTOR((FIELD(lastBackupDate), FIELD(everytime), FIELD(everyday), FIELD(lastBackup), FIELD(totalBackup),
                   FIELD(path), FIELD(path2), FIELD(backupPath), FIELD(backupPath2), FIELD(everyhour), FIELD(hour),
                   FIELD(isEveryTime)));
};

// The operator's settings of the services, saved by the settings window (F9);
// at most one record. An empty text stands for the value built into the
// program; no service-account key sends through the legacy GCM service.
//
// The secrets (the service-account key, the legacy server key, the vendor
// password) are kept in the secret store (app/secret_store.h), not here: their
// fields stay, empty, so that a program of an older build still reads the
// record (and takes its built-in values), and a file that such a program
// wrote holds them until the program moves them to the store. What is no
// secret is here: the key's file, project and account, and which secrets
// the store holds.
struct SystemSetup {
  char const* serviceAccountKey;  // empty; a file of an older build: the key file's text
  char const* keyFile;            // where the key was read from
  char const* gcmServerKey;       // empty; a file of an older build: the legacy server key
  char const* vendorBaseUrl;
  char const* vendorPassword;     // empty; a file of an older build: the password
  char const* projectId;          // the key's project and service account
  char const* clientEmail;
  bool serviceAccountKeySet;  // the store holds it
  bool gcmServerKeySet;
  bool vendorPasswordSet;

  TYPE_DESCRIPTOR((FIELD(serviceAccountKey), FIELD(keyFile), FIELD(gcmServerKey), FIELD(vendorBaseUrl),
                   FIELD(vendorPassword), FIELD(projectId), FIELD(clientEmail), FIELD(serviceAccountKeySet),
                   FIELD(gcmServerKeySet), FIELD(vendorPasswordSet)));
};

// A message sent to many phones at once (大量傳送): what the operator
// composed once, in the code page as MsgRecord keeps it, and where the list
// of numbers came from. Its recipients are JobRecipient rows.
struct BulkJob {
  char const* id;  // the operator's id
  char const* msg;
  char const* title;
  char const* content;
  char const* imgurl;
  char const* source;  // the list's file; empty when it was pasted
  dbDateTime created;
  int4 recipientCount;

  TYPE_DESCRIPTOR((FIELD(id), FIELD(msg), FIELD(title), FIELD(content), FIELD(imgurl), FIELD(source), FIELD(created),
                   FIELD(recipientCount)));
};

// One phone of a BulkJob and how far its message went (app/bulk_job.h tells
// the states). A recipient is "sending" from the commit before its request
// goes out until its answer is stored; one found so after an interruption has
// an unknown outcome.
struct JobRecipient {
  dbReference<BulkJob> job;
  char const* mobile;     // the ten digits
  char const* gcm_token;  // once looked up
  int1 state;
  char const* messageName;  // sent: the service's name of the message
  char const* reason;       // not sent, or not known to be: why, in the code page
  dbReference<MsgRecord> message;  // the stored message, from "sending" on
  dbDateTime changed;              // the last change of state

  TYPE_DESCRIPTOR((FIELD(job), FIELD(mobile), FIELD(gcm_token), FIELD(state), FIELD(messageName), FIELD(reason),
                   FIELD(message), FIELD(changed)));
};
