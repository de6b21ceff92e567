#!/usr/bin/perl
# Lets roff break and fill a Chinese manual page: a break point (\:) between two wide
# characters of the text, and lines filled without stretching the gaps. The NAME line stays as
# it is, for the tools that read it (lexgrog, whatis).
#   perl -CSD zdb_man_cjk.pl PAGE
use strict;
use warnings;

my $wide = qr/[\p{Han}\x{3000}-\x{303F}\x{FF00}-\x{FFEF}]/;
my ($page) = @ARGV;
open(my $in, '<:encoding(UTF-8)', $page) or die "$page: $!\n";
my @lines = <$in>;
close($in);
my $afterName = 0;
open(my $out, '>:encoding(UTF-8)', "$page.tmp") or die "$page.tmp: $!\n";
for my $i (0 .. $#lines) {
    my $line = $lines[$i];
    if ($line !~ /^[.']/ && !($i > 0 && $lines[$i - 1] =~ /^\.SH/ && !$afterName++)) {
        $line =~ s/($wide)(?=$wide)/$1\\:/g;
    }
    print $out $line;
    print $out ".ad l\n" if $line =~ /^\.TH /;
}
close($out) or die "$page.tmp: $!\n";
rename("$page.tmp", $page) or die "$page: $!\n";
