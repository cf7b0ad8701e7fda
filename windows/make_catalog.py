#!/usr/bin/env python3
"""Writes the unsigned catalog of the driver package: a PKCS#7 signed-data
record, still without signer, whose content is the catalog's certificate
trust list. osslsigncode signs it afterwards as it signs the driver.

Members:
  the driver image, hashed by the PE subject interface package: the
  indirect-data record is the one osslsigncode computes for the image
  (`osslsigncode extract-data -h sha1 -ph`), the Authenticode hash with
  page hashes, exactly as an embedded signature would carry it;
  the INF, hashed flat (the whole file).
Both are SHA-1 members of a version-1 catalog, the layout every x64
Windows reads; the signature over the catalog is SHA-256.

Usage: make_catalog.py --image SYS --indirect-data DER --inf INF --out CAT
                       [--time UNIX_SECONDS]"""
import argparse
import datetime
import hashlib
import os
import re
import sys

from asn1crypto import algos, cms, core

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog as cat  # noqa: E402

# Windows 10 and later, x64: the member attribute (platform 2 = NT, version
# 10.0) and the catalog attribute in the form inf2cat writes for 10_X64.
OS_ATTR = "2:10.0"
CATALOG_OS = "_v100_X64"


def hardware_ids(inf_text):
    """The hardware and compatible IDs the INF's models sections name."""
    ids, in_models = [], False
    models = {m.lower() for m in re.findall(r"^[^;\[]*=\s*(\w+)\s*,\s*NTamd64", inf_text, re.M)}
    for line in inf_text.splitlines():
        line = line.split(";", 1)[0].strip()
        section = re.fullmatch(r"\[(.+)\]", line)
        if section:
            in_models = section.group(1).lower() in {f"{m}.ntamd64" for m in models}
        elif in_models and "=" in line:
            ids += [f.strip().lower() for f in line.split("=", 1)[1].split(",")[1:] if f.strip()]
    return list(dict.fromkeys(ids))


def attribute(oid, value):
    return cat.MemberAttribute({"type": oid, "values": [core.Any.load(value.dump())]})


def member(digest, file_name, sip, indirect):
    return cat.TrustedSubject({
        "identifier": cat.tag_of(digest),
        "attributes": [
            attribute(cat.OID_CAT_NAMEVALUE, cat.name_value("File", file_name)),
            attribute(cat.OID_CAT_NAMEVALUE, cat.name_value("OSAttr", OS_ATTR)),
            attribute(cat.OID_CAT_MEMBERINFO, cat.CatalogMemberInfo(
                {"subject_guid": sip, "cert_version": cat.MEMBER_INFO_VERSION})),
            attribute(cat.OID_SPC_INDIRECT_DATA, indirect),
        ],
    })


def image_indirect_data(path):
    """The SpcIndirectDataContent of osslsigncode's extract-data output."""
    with open(path, "rb") as f:
        info = cms.ContentInfo.load(f.read())
    indirect = info["content"]["encap_content_info"]["content"].untag()
    if indirect["data"]["type"].dotted != cat.OID_SPC_PE_IMAGE_DATA:
        raise ValueError(f"{path}: not the indirect data of a PE image")
    if indirect["message_digest"]["digest_algorithm"]["algorithm"].native != "sha1":
        raise ValueError(f"{path}: the image hash is not SHA-1 (extract-data -h sha1)")
    return indirect


def flat_indirect_data(data):
    return cat.SpcIndirectDataContent({
        "data": {"type": cat.OID_SPC_CAB_DATA,
                 "value": core.Any.load(cat.SpcLink({"file": cat.SpcString(
                     {"unicode": "<<<Obsolete>>>"})}).dump())},
        "message_digest": {"digest_algorithm": {"algorithm": "sha1"},
                           "digest": hashlib.sha1(data).digest()},
    })


def catalog_attribute(tag, value):
    return cat.CatalogExtension({"extn_id": cat.OID_CAT_NAMEVALUE,
                                 "extn_value": cat.name_value(tag, value).dump()})


def build(image_name, indirect, inf_name, inf_data, when):
    image_digest = indirect["message_digest"]["digest"].native
    inf_indirect = flat_indirect_data(inf_data)
    members = [member(image_digest, image_name, cat.SIP_PE_IMAGE, indirect),
               member(inf_indirect["message_digest"]["digest"].native, inf_name,
                      cat.SIP_FLAT, inf_indirect)]
    attributes = [catalog_attribute("OS", CATALOG_OS)]
    for i, hwid in enumerate(hardware_ids(inf_data.decode("utf-8-sig")), 1):
        attributes.append(catalog_attribute(f"HWID{i}", hwid))
    ctl = cat.CertificateTrustList({
        "subject_usage": [cat.OID_CATALOG_LIST],
        # Named by what it lists, so that the same files give the same catalog.
        "list_identifier": hashlib.sha1(b"".join(m["identifier"].native for m in members)).digest()[:16],
        "this_update": when,
        "subject_algorithm": {"algorithm": cat.OID_CATALOG_LIST_MEMBER, "parameters": core.Null()},
        "trusted_subjects": members,
        "extensions": attributes,
    })
    signed = cms.SignedData({
        "version": "v1",
        "digest_algorithms": [algos.DigestAlgorithm({"algorithm": "sha256"})],
        "encap_content_info": cms.ContentInfo({"content_type": cat.OID_CTL, "content": ctl}),
        "signer_infos": [],
    })
    return cms.ContentInfo({"content_type": "signed_data", "content": signed}).dump()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--indirect-data", required=True)
    parser.add_argument("--inf", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--time", type=int, help="catalog date, Unix seconds (default: now)")
    args = parser.parse_args()
    when = (datetime.datetime.fromtimestamp(args.time, datetime.timezone.utc) if args.time is not None
            else datetime.datetime.now(datetime.timezone.utc)).replace(microsecond=0)
    with open(args.inf, "rb") as f:
        inf_data = f.read()
    der = build(os.path.basename(args.image), image_indirect_data(args.indirect_data),
                os.path.basename(args.inf), inf_data, when)
    with open(args.out, "wb") as f:
        f.write(der)
    return 0


if __name__ == "__main__":
    sys.exit(main())
