# Perl's own run: hashes, arrays, regexes, sprintf and string growth, every
# value from a fixed linear congruential generator so both runs print the same.
# Debian's perl is built without its own malloc, so all of this is libc's.
use strict;
use warnings;
use Digest::MD5 qw(md5_hex);

my $scale = shift // 1;
my $state = 12345;
sub rnd {
    { use integer; $state = ($state * 1103515245 + 12345) & 0x7fffffff; }
    return ($state >> 8) % $_[0];
}
sub word { my $n = 1 + rnd(12); return join '', map { chr(97 + rnd(26)) } 1 .. $n; }

my %h;
for my $i (1 .. 30000 * $scale) {
    my $k = word();
    push @{ $h{$k} }, $i;
    delete $h{ word() } if $i % 5 == 0;
}
my @keys = sort keys %h;
printf "hash %d %s\n", scalar(@keys), md5_hex(join ',', map { "$_=" . scalar(@{ $h{$_} }) } @keys);

my $text = '';
$text .= word() . ($_ % 17 ? ' ' : "\n") for 1 .. 30000 * $scale;
my @lines = split /\n/, $text;
my $count = 0;
for my $line (@lines) {
    $count++ while $line =~ /\b([aeiou]\w*)\b/g;
    $line =~ s/(\w+)/\u$1/g;
}
printf "regex %d %d %s\n", scalar(@lines), $count, md5_hex(join "\n", @lines);

my @records = map { [rnd(1000), word(), sprintf('%.3f', rnd(100000) / 7)] } 1 .. 20000 * $scale;
my @sorted = sort { $a->[0] <=> $b->[0] or $a->[1] cmp $b->[1] or $a->[2] <=> $b->[2] } @records;
printf "sort %s\n", md5_hex(join ';', map { join ',', @$_ } @sorted);

my $packed = pack 'N*', map { rnd(1 << 30) } 1 .. 100000 * $scale;
my @back = unpack 'N*', $packed;
my $big = join '', map { sprintf '%08x', $_ } @back;
$big = reverse $big;
substr($big, $_ * 1000, 10, 'x' x 100) for 0 .. 200;
printf "pack %d %d %s\n", scalar(@back), length($big), md5_hex($big);
