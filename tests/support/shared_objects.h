// The named objects that the engine makes for a database all live under
// /dev/shm with names that begin with the database name. The last process
// that closes a database removes them; a test whose processes died with the
// database open removes what they left with removeSharedObjects.
#pragma once

#include <string>
#include <vector>

// Removes every /dev/shm entry of the database `name`: those whose names
// begin with it and go on with anything but a digit, so that "x_1" does not
// take the objects of "x_12" along.
void removeSharedObjects(const std::string& name);

// The /dev/shm entries of the database `name` that exist now.
std::vector<std::string> sharedObjectsOf(const std::string& name);
