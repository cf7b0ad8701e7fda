#!/usr/bin/env python3
"""The INF checker must reject INFs that do not resolve or do not install
the port: each case damages one thing in a copy of the real INF.

Usage: check_inf_rejects.py CHECK_INF GOOD_INF"""
import os
import re
import subprocess
import sys
import tempfile

# (what, pattern, replacement): the pattern must match the good INF.
CASES = [
    ("models section without NTamd64 decoration", r"KorvModels, NTamd64", "KorvModels"),
    ("missing models section", r"\[KorvModels\.NTamd64\]", "[KorvModelsX.NTamd64]"),
    ("install section that does not resolve", r"\[KorvCom_Install\.NTamd64\]", "[KorvCom_Setup.NTamd64]"),
    ("missing services section", r"\[KorvCom_Install\.NTamd64\.Services\]", "[Other.Services]"),
    ("AddReg naming a missing section", r"AddReg    = KorvCom_AddReg", "AddReg    = KorvCom_Reg"),
    ("undefined string key", r"%CdcAcm\.DeviceDesc%", "%CdcAcm.Description%"),
    ("copied file without a source disk", r"korvcom\.sys = 1,,", "korvcom.sys = 2,,"),
    ("copy section without a destination", r"DefaultDestDir   = 13\nKorvCom_CopyFiles = 13\n", ""),
    ("driver copied to system32\\drivers", r"KorvCom_CopyFiles = 13", "KorvCom_CopyFiles = 12"),
    ("default destination outside the driver store", r"DefaultDestDir   = 13", "DefaultDestDir   = 11"),
    ("service binary outside the driver store", r"ServiceBinary = %13%", "ServiceBinary = %12%"),
    ("package not locked down", r"PnpLockdown = 1", "PnpLockdown = 0"),
    ("no CDC ACM match", r"USB\\Class_02&SubClass_02", r"USB\\Class_02&SubClass_08"),
    ("no PortSubClass", r"HKR,,PortSubClass", "HKR,,PortClass"),
    ("auto-start service", r"StartType     = 3", "StartType     = 2"),
    ("service binary of another name", r"ServiceBinary = %13%\\korvcom\.sys", r"ServiceBinary = %13%\\korv.sys"),
    ("wrong class GUID", r"4D36E978", "4D36E96D"),
]


def main():
    check_inf, good = sys.argv[1], sys.argv[2]
    with open(good, encoding="utf-8-sig") as f:
        text = f.read()
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "damaged.inf")
        for what, pattern, replacement in CASES:
            damaged, count = re.subn(pattern, lambda m: replacement, text, count=1)
            if count != 1:
                failures.append(f"{what} (pattern no longer in the INF)")
                continue
            with open(path, "w", encoding="utf-8") as f:
                f.write(damaged)
            result = subprocess.run([sys.executable, check_inf, path], capture_output=True, text=True)
            verdict = "rejected" if result.returncode == 1 else "ACCEPTED"
            print(f"{what}: {verdict}: {result.stdout.strip()}")
            if result.returncode != 1:
                failures.append(what)
    if failures:
        print("checker accepted damaged INFs: " + ", ".join(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
