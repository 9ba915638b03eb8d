// The root of the object model: every object points to the constant record of its class.
#pragma once

struct ClassRecord {
    const char* name;
    const ClassRecord* parent;  // null for the root
};

extern const ClassRecord BSRootClass;

class BSRoot {
  public:
    explicit BSRoot(const ClassRecord* record) : classRecord(record) {}
    // Virtual so that any object is destroyed, and its storage released, through a BSRoot*.
    virtual ~BSRoot();

    BSRoot(const BSRoot&) = delete;
    BSRoot& operator=(const BSRoot&) = delete;

    const ClassRecord* classRecord;
};
