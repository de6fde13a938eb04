// Two small self-signed certificates (EC P-256, made once with openssl req -x509) and their
// SHA-256 fingerprints as openssl x509 -fingerprint -sha256 prints them: the teacher's, and
// another that something else answering at the teacher's address might show.
#pragma once

namespace test_certificates {

inline constexpr const char* kTeacher = R"(-----BEGIN CERTIFICATE-----
MIIBezCCASGgAwIBAgIUJcKtAh+fwObbwodOq4rNPlPtaH0wCgYIKoZIzj0EAwIw
EjEQMA4GA1UEAwwHdGVhY2hlcjAgFw0yNjEyMTcwMjIwMjFaGA8yMTI2MTEyMzAy
MjAyMVowEjEQMA4GA1UEAwwHdGVhY2hlcjBZMBMGByqGSM49AgEGCCqGSM49AwEH
A0IABGg+7BvnruvBMU3cuq1TTI60mZsRia76Ea2U+D8e+B8dJEPLgf0iCsQr2rwc
F+Zck1GK7ulUgVbdl2SfFQ8yC2ijUzBRMB0GA1UdDgQWBBT/YGYDtJ6gffOwn6dd
kVop6E5VzjAfBgNVHSMEGDAWgBT/YGYDtJ6gffOwn6ddkVop6E5VzjAPBgNVHRMB
Af8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIBFXfN3FKUQ+J4hQVscaa1vbZ6Bo
WOEp+T1UosjPvbAnAiEAyiwQSgXkDb5Voy0VN3Lv1/AKDl2X1zsDte/IiDlqbac=
-----END CERTIFICATE-----
)";
inline constexpr const char* kTeacherFingerprint =
    "6F:37:04:43:29:51:FF:3E:30:98:14:A6:D9:94:DA:B7:E1:58:74:D9:93:A5:C2:86:0D:5B:F0:39:69:D5:E1:CC";

inline constexpr const char* kOther = R"(-----BEGIN CERTIFICATE-----
MIIBdjCCAR2gAwIBAgIUA4ilnz4PDuraMmkxXdJlTmIPrscwCgYIKoZIzj0EAwIw
EDEOMAwGA1UEAwwFb3RoZXIwIBcNMjYxMjE3MDIyMDIxWhgPMjEyNjExMjMwMjIw
MjFaMBAxDjAMBgNVBAMMBW90aGVyMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE
kCcv4d1YQS4VUDjJvHTsLGzjyLol3q+DseuZ1XHZfnkMdHpvQSUVGpzpQNtGSqm5
EH0DAW04KJ9GP3kr9+R1qKNTMFEwHQYDVR0OBBYEFK8WWHaoTQOqR6DVELMALUpg
VpouMB8GA1UdIwQYMBaAFK8WWHaoTQOqR6DVELMALUpgVpouMA8GA1UdEwEB/wQF
MAMBAf8wCgYIKoZIzj0EAwIDRwAwRAIgAd4Rex512EhDOY7JD8Qm9Bw0qtSaC5Qh
ksZQCF+pdPwCIBA/7eYoA7bmdG0b27HLdVEwlO6IDUlzx57o7Z+MDXom
-----END CERTIFICATE-----
)";
inline constexpr const char* kOtherFingerprint =
    "49:12:5D:7B:2F:F2:C0:E3:63:8E:C0:77:C0:C5:76:25:FB:E5:7B:0D:6D:FD:E9:4C:D0:96:4F:59:D9:85:1F:00";

}  // namespace test_certificates
