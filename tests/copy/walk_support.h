// SPDX-License-Identifier: GPL-3.0-or-later
// The walk run in-process on real images: source discs opened the way the program opens them,
// output discs of each format, the walk's records in short, and the output directory as text.
#pragma once

#include "common/libdsk.h"
#include "copy/copy.h"
#include "cpmdisc/cpmdisc.h"
#include "program_support.h"
#include "srcfixture.h"
#include "test_formats.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace walktest {

using program::bytes;

// A source disc written as an image and opened as the program opens it, with its directory
// loaded.
testing::AssertionResult open_source(const srcfixture::disc& d, const std::string& path,
                                     quarneld::src_disc& src, const char* type = "dsk");

// A newly created, formatted output disc of that format, with stamps from the fixed moment.
testing::AssertionResult create_output(const testutil::format_facts& format,
                                       const std::string& path,
                                       std::unique_ptr<quarneld::out_disc>& out);

// copy_all into the output disc, with standard error captured (the walk itself prints
// nothing) and the records that would each give a line of the report: "skipped label <N>NAME
// .TYP" for a label that is not the disc's, "failed <U>NAME    .TYP (error text)" for a file
// that failed, names shown as a terminal shows them.
struct copy_result {
    int code = -1;
    std::string notes;
    std::string err;
};
std::string walk_notes(const quarneld::walk_result& walk);
copy_result run_copy_all(const quarneld::src_disc& src, quarneld::out_disc& out, bool xlt);

// The used entries of an output directory as text, in directory order, SFCBs left out:
// "N U:NAME    .TYP X" for a file entry with extent X, "N label:NAME    .TYP" for the label.
// Name bytes outside printable ASCII show as \xNN.
std::vector<std::string> describe_dir(const quarneld::out_disc& out);

// Index of the output entry of that user, exact name bytes (bit 7 included) and extent, or -1.
int find_output_entry(const quarneld::out_disc& out, int user, const srcfixture::name_bytes& name,
                      int extent = 0);

} // namespace walktest
