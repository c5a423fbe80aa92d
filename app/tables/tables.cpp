// The static descriptors of the application tables. The list of tables runs
// from the last registered to the first, and a database binds them in that
// order; Category is registered before RecordCategory, which references it.
// SystemSetup came later, and the bulk jobs last: a file written before them
// gets them at its next open. BulkJob is registered before JobRecipient,
// which references it.
#include "app/tables/tables.h"

REGISTER(MsgRecord);
REGISTER(Record);
REGISTER(ColWidth);
REGISTER(PrintPreviewSetup);
REGISTER(Category);
REGISTER(RecordCategory);
REGISTER(BackupRecord);
REGISTER(SystemSetup);
REGISTER(BulkJob);
REGISTER(JobRecipient);
