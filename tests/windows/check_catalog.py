#!/usr/bin/env python3
"""The package's catalog korvcom.cat lists every package file and verifies
together with them and the certificate:

- PKCS#7 signed data over a certificate trust list (szOID_CTL) of catalog
  members, signed by the package's certificate, and that signature verifies;
- one member for korvcom.sys and one for korvcom.inf, each named by its
  hash (upper-case hexadecimal, UTF-16LE) and carrying its file name, the
  OS attribute, the member info of its subject interface package and its
  hash as indirect data;
- the image member is the PE image's Authenticode hash with page hashes,
  and `osslsigncode verify -catalog` accepts the image against it;
- the INF member is the flat hash of the INF file.

Usage: check_catalog.py PACKAGE_DIR CERTIFICATE_PEM"""
import hashlib
import os
import subprocess
import sys

from asn1crypto import cms, pem, x509

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "windows"))
import catalog as cat  # noqa: E402

# The object identifier of SHA-1 page hashes (1.3.6.1.4.1.311.2.3.1), DER
# encoded as it appears inside the image data's serialized object.
PAGE_HASHES_V1_DER = bytes.fromhex("060a2b060104018237020301")
SIP_OF = {"korvcom.sys": cat.SIP_PE_IMAGE, "korvcom.inf": cat.SIP_FLAT}
DATA_TYPE_OF = {"korvcom.sys": cat.OID_SPC_PE_IMAGE_DATA, "korvcom.inf": cat.OID_SPC_CAB_DATA}


def members(ctl):
    """{file name: {attribute: value}} of the catalog's entries."""
    result = {}
    for subject in ctl["trusted_subjects"]:
        attributes = {"tag": subject["identifier"].native}
        for attribute in subject["attributes"]:
            oid = attribute["type"].dotted
            value = attribute["values"][0]
            if oid == cat.OID_CAT_NAMEVALUE:
                record = cat.CatalogNameValue.load(value.dump())
                attributes[record["tag"].native] = cat.text_of(record)
            elif oid == cat.OID_CAT_MEMBERINFO:
                attributes["member info"] = cat.CatalogMemberInfo.load(value.dump()).native
            elif oid == cat.OID_SPC_INDIRECT_DATA:
                attributes["indirect"] = cat.SpcIndirectDataContent.load(value.dump())
        result[attributes.get("File", f"(no File attribute, tag {attributes['tag'][:16]!r})")] = attributes
    return result


def check(folder, cert_path):
    problems = []
    path = os.path.join(folder, "korvcom.cat")
    with open(path, "rb") as f:
        info = cms.ContentInfo.load(f.read())
    if info["content_type"].native != "signed_data":
        return ["korvcom.cat is not PKCS#7 signed data"]
    signed = info["content"]
    content = signed["encap_content_info"]
    if content["content_type"].dotted != cat.OID_CTL:
        return [f"korvcom.cat holds {content['content_type'].dotted}, not a certificate trust list"]
    ctl = content["content"]
    if [u.dotted for u in ctl["subject_usage"]] != [cat.OID_CATALOG_LIST]:
        problems.append("the trust list is not a catalog list (subject usage)")
    if ctl["subject_algorithm"]["algorithm"].dotted != cat.OID_CATALOG_LIST_MEMBER:
        problems.append("the trust list's members are not catalog members (subject algorithm)")

    # Signed by the package's certificate, and the signature holds.
    with open(cert_path, "rb") as f:
        der = f.read()
    if pem.detect(der):
        _, _, der = pem.unarmor(der)
    signer = x509.Certificate.load(der)
    certificates = [c.chosen for c in signed["certificates"] or []]
    if len(signed["signer_infos"]) != 1:
        problems.append(f"korvcom.cat has {len(signed['signer_infos'])} signers, not 1")
    if signer.dump() not in [c.dump() for c in certificates]:
        problems.append("korvcom.cat is not signed with the package's certificate")
    with open(os.path.join(folder, "korvcom-test.cer"), "rb") as f:
        if f.read() != signer.dump():
            problems.append("korvcom-test.cer is not the certificate that signs the package")
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", cert_path, "-in", path],
                            capture_output=True, text=True)
    if result.returncode != 0:
        problems.append("the catalog's signature does not verify:\n" + result.stdout + result.stderr)

    # The members.
    listed = members(ctl)
    for name in sorted(set(listed) - set(SIP_OF)):
        problems.append(f"the catalog lists {name}, which is no package file")
    for name, sip in SIP_OF.items():
        entry = listed.get(name)
        if entry is None:
            problems.append(f"the catalog has no member for {name}")
            continue
        indirect = entry.get("indirect")
        if entry.get("OSAttr") != "2:10.0":
            problems.append(f"{name}: OSAttr is {entry.get('OSAttr')!r}, not '2:10.0'")
        if (entry.get("member info") or {}).get("subject_guid") != sip:
            problems.append(f"{name}: member info does not name the subject interface package {sip}")
        if indirect is None:
            problems.append(f"{name}: no indirect data (the hash) in its member")
            continue
        digest = indirect["message_digest"]["digest"].native
        if entry["tag"] != cat.tag_of(digest):
            problems.append(f"{name}: the member's name is not its hash")
        if indirect["data"]["type"].dotted != DATA_TYPE_OF[name]:
            problems.append(f"{name}: indirect data of type {indirect['data']['type'].dotted}, "
                            f"not {DATA_TYPE_OF[name]}")
    inf = listed.get("korvcom.inf", {}).get("indirect")
    if inf is not None:
        with open(os.path.join(folder, "korvcom.inf"), "rb") as f:
            if inf["message_digest"]["digest"].native != hashlib.sha1(f.read()).digest():
                problems.append("korvcom.inf does not match its hash in the catalog")
    image = listed.get("korvcom.sys", {}).get("indirect")
    if image is not None:
        if PAGE_HASHES_V1_DER not in image.dump():
            problems.append("korvcom.sys: the member carries no page hashes")
        result = subprocess.run(["osslsigncode", "verify", "-CAfile", cert_path, "-catalog", path,
                                 "-in", os.path.join(folder, "korvcom.sys")],
                                capture_output=True, text=True)
        if result.returncode != 0:
            problems.append("osslsigncode does not verify korvcom.sys against the catalog:\n"
                            + result.stdout + result.stderr)
    return problems


def main():
    folder, cert = sys.argv[1], sys.argv[2]
    problems = check(folder, cert)
    for p in problems:
        print(f"{folder}/korvcom.cat: {p}")
    if not problems:
        print(f"{folder}: korvcom.cat lists korvcom.sys and korvcom.inf, and the three verify "
              f"with {os.path.basename(cert)}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
