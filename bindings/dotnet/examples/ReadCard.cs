// Reads the card on a port (default COM5) and prints what it holds.
//   mono ReadCard.exe [PORT]      PORT: 5, COM5, or a device path such as /dev/ttyUSB0

using System;
using TQCardReader;

static class ReadCard
{
    static int Main(string[] args)
    {
        string port = args.Length > 0 ? args[0] : "COM5";
        try
        {
            using (var reader = new Reader(port))
            {
                Console.WriteLine("card number: " + reader.CardNumber());
                reader.ReadCard();
                Console.WriteLine("serial: 0x" + reader.Serial.ToString("X8") + " type: " + reader.CardType);
                PersonInfoRecord info = reader.GetPersonInfo();
                Console.WriteLine("person: " + info.Text1 + " " + info.Status);
            }
        }
        catch (TQException e)  // TQLibraryException too: a missing library is one
        {
            Console.Error.WriteLine("reader: " + e.Message);
            return 1;
        }
        catch (ArgumentException e)
        {
            Console.Error.WriteLine("port: " + e.Message);
            return 2;
        }
        return 0;
    }
}
