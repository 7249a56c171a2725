// Spool file names in both layouts and poll creation.
#include "outbound/outbound.h"
#include "spool_fixture.h"

TEST_F(SpoolTest, BasePathsInBothLayouts) {
  struct {
    const char *addr;
    int aso;
    std::string want;  // after root
  } cases[] = {
      {"2:5020/128", 0, "/out/139c0080"},
      {"2:5020/128.4", 0, "/out/139c0080.pnt/00000004"},
      {"3:5020/128.4", 0, "/out.003/139c0080.pnt/00000004"},
      {"4096:1/2", 0, "/out.1000/00010002"},
      {"2:70000/1", 0, "/out/111700001"},  // too long for the scan to recognise
      {"2:5020/128", 1, "/out/2.5020.128.0"},
      {"2:5020/128.4", 1, "/out/2.5020.128.4"},
      {"3:5020/128.4", 1, "/out/3.5020.128.4"},
  };
  for (const auto &c : cases) {
    fido_addr a = addr(c.addr);
    char buf[OUTBOUND_PATH_MAX + 1];
    outbound_base_path(buf, &a, &cfg->domains, c.aso);
    EXPECT_EQ(std::string(buf), root + c.want) << c.addr << " aso " << c.aso;
  }
  fido_addr other = addr("2:5020/128@othernet");
  EXPECT_EQ(outbound_base_path(&other, cfg.get()), "");
}

TEST_F(SpoolTest, LongBasePathIsCut) {
  cfg->domains.front().outbound_parent = root + "/" + std::string(300, 'p');
  fido_addr a = addr("2:5020/128");
  EXPECT_EQ(outbound_base_path(&a, cfg.get()).size(), size_t(OUTBOUND_PATH_MAX));
}

TEST_F(SpoolTest, FlavourOrder) {
  // Upper case just before its twin, Normal mail before a Normal flow file,
  // no flavour after everything.
  const char order[] = "IiCcDdOoFfHh";
  for (int i = 0; order[i]; i++) {
    if (order[i + 1]) {
      EXPECT_TRUE(flavour_more_urgent(order[i], order[i + 1])) << order[i];
    }
    EXPECT_FALSE(flavour_more_urgent(order[i], order[i])) << order[i];
    EXPECT_TRUE(flavour_more_urgent(order[i], 0)) << order[i];
    EXPECT_FALSE(flavour_more_urgent(0, order[i])) << order[i];
  }
  EXPECT_FALSE(flavour_more_urgent('x', 0));
  EXPECT_STREQ(flavour_names[3].name, "Normal");
  EXPECT_EQ(flavour_names[3].letter, 'f');
}

TEST_F(SpoolTest, PollCreation) {
  fido_addr a = addr("2:5020/128");
  struct {
    int flavour;
    const char *ext;
  } cases[] = {{'d', ".dlo"}, {'C', ".clo"}, {'o', ".flo"}, {'n', ".flo"}, {0, ".flo"},
               {'h', ".hlo"}, {'I', ".ilo"}};
  for (const auto &c : cases) {
    std::string path = out + "/139c0080" + c.ext;
    unlink(path.c_str());
    EXPECT_EQ(outbound_create_poll(&a, c.flavour, cfg.get()), 1) << c.ext;
    EXPECT_TRUE(exists(path)) << c.ext;
  }
  // An existing flow file keeps its contents.
  put(out + "/139c0080.dlo", "/some/file\n");
  EXPECT_EQ(outbound_create_poll(&a, 'd', cfg.get()), 1);
  EXPECT_EQ(get(out + "/139c0080.dlo"), "/some/file\n");
  // Directories are made as needed: a point and another zone.
  fido_addr p = addr("3:5020/128.4");
  EXPECT_EQ(outbound_create_poll(&p, 'c', cfg.get()), 1);
  EXPECT_TRUE(exists(root + "/out.003/139c0080.pnt/00000004.clo"));
  // No domain, no poll.
  fido_addr x = addr("2:5020/128@othernet");
  EXPECT_EQ(outbound_create_poll(&x, 'd', cfg.get()), 0);
  EXPECT_TRUE(logged("othernet: unknown domain"));
}

TEST_F(SpoolTest, PollThatCannotBeCreatedIsReported) {
  // The zone directory is a plain file, so nothing can be made under it.
  put(root + "/out.003");
  fido_addr a = addr("3:5020/128");
  EXPECT_EQ(outbound_create_poll(&a, 'd', cfg.get()), 0);
  EXPECT_TRUE(logged("cannot create " + root + "/out.003/139c0080.dlo"));
}

TEST_F(SpoolTest, FileboxShortNames) {
  struct {
    const char *addr;
    const char *want;
  } cases[] = {
      {"2:5020/128", "024SS040.00"},
      {"2:5020/128.4", "024SS040.04"},
      {"1:1/1", "01001001.00"},
      {"2:5020/128.1023", "024SS040.VV"},
      {"2:5020/128.1024", "024SS040.Z0"},
      {"2000:65535/65535", "ZGZVVZVV.00"},
  };
  for (const auto &c : cases) {
    fido_addr a = addr(c.addr);
    EXPECT_EQ(filebox_short_name(&a), c.want) << c.addr;
  }
}
