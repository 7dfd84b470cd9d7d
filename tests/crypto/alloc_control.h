#pragma once

// This test binary replaces the global allocation functions so that tests can count heap
// allocations and make a chosen nothrow allocation fail.

namespace tq::test {

// Number of calls of any operator new since the program started.
long AllocationCount();
// Blocks handed out by operator new and not yet given back to operator delete.
long LiveAllocations();

// While alive, the n-th nothrow allocation from now on (1-based) returns null; 0 never fails.
class FailNthNothrowAllocation {
  public:
    explicit FailNthNothrowAllocation(int n);
    ~FailNthNothrowAllocation();
    FailNthNothrowAllocation(const FailNthNothrowAllocation&) = delete;
    FailNthNothrowAllocation& operator=(const FailNthNothrowAllocation&) = delete;
    // How many nothrow allocations were made while this object was alive.
    int NothrowAllocationsSeen() const;

  private:
    int start_;
};

}  // namespace tq::test
