// Which TQCardReader.dll a Windows process takes, by its bitness: the one in
// its architecture's folder beside the program, never the other one's, and a
// message only when its own is missing. Compiled together with the binding's
// source (its choice is internal) and run under Mono on Linux: there is no
// Windows runtime here, so the bitness is passed in rather than taken from the
// process. Usage: ArchitectureTest.exe TQCardReader.Interop.dll.config

using System;
using System.IO;
using System.Xml;
using TQCardReader;

static class ArchitectureTest
{
    static int passed, failed;

    static void Case(string name, Action body)
    {
        try
        {
            body();
            passed++;
            Console.WriteLine("ok: " + name);
        }
        catch (Exception e)
        {
            failed++;
            Console.WriteLine("FAILED: " + name + ": " + e.Message);
        }
    }

    static void Equal(string expected, string actual, string what)
    {
        if (expected != actual)
            throw new Exception(what + ": expected " + (expected ?? "null") + ", got " +
                                (actual ?? "null"));
    }

    static string Folder(params string[] dlls)
    {
        string dir = Path.Combine(Path.GetTempPath(), "tq-arch-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(dir);
        foreach (string dll in dlls)
        {
            string path = Path.Combine(dir, dll);
            Directory.CreateDirectory(Path.GetDirectoryName(path));
            File.WriteAllBytes(path, new byte[] { 0x4D, 0x5A });
        }
        return dir;
    }

    static string At(string dir, string relative)
    {
        return Path.Combine(dir, relative);
    }

    static int Main(string[] args)
    {
        Case("each bitness takes its own folder", () =>
        {
            string dir = Folder("x86/TQCardReader.dll", "x64/TQCardReader.dll",
                                "TQCardReader.dll");
            Equal(At(dir, "x64/TQCardReader.dll"), NativeSetup.ChooseWindowsLibrary(dir, true), "64-bit");
            Equal(At(dir, "x86/TQCardReader.dll"), NativeSetup.ChooseWindowsLibrary(dir, false), "32-bit");
            Equal(null, NativeSetup.MissingLibraryMessage(dir, true), "64-bit message");
            Equal(null, NativeSetup.MissingLibraryMessage(dir, false), "32-bit message");
            Directory.Delete(dir, true);
        });

        Case("the other architecture's DLL is never taken; the message names the missing one", () =>
        {
            string[][] cases =
            {
                // present, bitness, words of the message
                new[] { "x86/TQCardReader.dll", "64", "this 64-bit process loads only the x64 TQCardReader.dll: put x64/TQCardReader.dll" },
                new[] { "x64/TQCardReader.dll", "32", "this 32-bit process loads only the x86 TQCardReader.dll: put x86/TQCardReader.dll" },
            };
            foreach (string[] c in cases)
            {
                string dir = Folder(c[0]);
                bool is64 = c[1] == "64";
                Equal(null, NativeSetup.ChooseWindowsLibrary(dir, is64), c[1] + "-bit with only " + c[0]);
                string message = NativeSetup.MissingLibraryMessage(dir, is64);
                if (message == null || !message.StartsWith(c[2], StringComparison.Ordinal))
                    throw new Exception(c[1] + "-bit with only " + c[0] + ": message " + (message ?? "null"));
                Directory.Delete(dir, true);
            }
        });

        Case("a single DLL beside the program, or none, is left to the loader", () =>
        {
            string single = Folder("TQCardReader.dll");
            Equal(At(single, "TQCardReader.dll"), NativeSetup.ChooseWindowsLibrary(single, true), "single");
            Equal(null, NativeSetup.MissingLibraryMessage(single, true), "single, message");
            string empty = Folder();
            Equal(null, NativeSetup.ChooseWindowsLibrary(empty, false), "none");
            Equal(null, NativeSetup.MissingLibraryMessage(empty, false), "none, message");
            Directory.Delete(single, true);
            Directory.Delete(empty, true);
        });

        Case("Mono's dllmap on Windows names each cpu's folder", () =>
        {
            var config = new XmlDocument();
            config.Load(args[0]);
            string x86 = null, x64 = null, linux = null;
            foreach (XmlElement map in config.SelectNodes("/configuration/dllmap"))
            {
                if (map.GetAttribute("dll") != NativeMethods.Library) continue;
                string os = map.GetAttribute("os"), cpu = map.GetAttribute("cpu");
                if (os == "windows" && cpu == "x86") x86 = map.GetAttribute("target");
                else if (os == "windows" && cpu == "x86-64") x64 = map.GetAttribute("target");
                else if (os == "!windows" && cpu == "") linux = map.GetAttribute("target");
            }
            Equal("x86/TQCardReader.dll", x86, "cpu x86");
            Equal("x64/TQCardReader.dll", x64, "cpu x86-64");
            Equal("libtqcardreader.so.0", linux, "elsewhere");
        });

        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
