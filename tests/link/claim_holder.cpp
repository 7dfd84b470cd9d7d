// Another program that holds a COM port's claim, for the claim tests: makes
// the named claim (with "locked", under an access list that grants no one
// anything, so that opening it is denied), signals the event it was given,
// and keeps the claim until its input ends.

#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: claim_holder CLAIM-NAME READY-EVENT [locked]\n");
        return 2;
    }
    SECURITY_DESCRIPTOR empty{};
    InitializeSecurityDescriptor(&empty, SECURITY_DESCRIPTOR_REVISION);
    ACL acl{};
    InitializeAcl(&acl, sizeof acl, ACL_REVISION);
    SetSecurityDescriptorDacl(&empty, TRUE, &acl, FALSE);
    SECURITY_ATTRIBUTES locked{sizeof locked, &empty, FALSE};
    HANDLE claim = CreateMutexA(argc == 4 ? &locked : nullptr, FALSE, argv[1]);
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
    if (claim == nullptr || ready == nullptr) {
        std::fprintf(stderr, "claim_holder: cannot make %s or open %s\n", argv[1], argv[2]);
        return 1;
    }
    SetEvent(ready);
    char line[16];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    CloseHandle(claim);
    return 0;
}
